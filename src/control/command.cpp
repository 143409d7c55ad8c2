#include "control/command.hpp"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace nudgelet::control {

namespace json = support::json;
using json::Member;
using json::Position;
using json::ReadError;
using json::Value;

namespace {

template <class E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  return names.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view name_of(PointerButton value) { return name_in(pointer_button_names, value); }
std::string_view name_of(ButtonDirection value) { return name_in(button_direction_names, value); }
std::string_view name_of(ScrollDirection value) { return name_in(scroll_direction_names, value); }
std::string_view name_of(MediaAction value) { return name_in(media_action_names, value); }
std::string_view name_of(SystemAction value) { return name_in(system_action_names, value); }
std::string_view name_of(SecurityScreenFallback value) { return name_in(security_screen_fallback_names, value); }
std::string_view log_name_of(SecurityScreenFallback value) {
  return value == SecurityScreenFallback::Lock ? "Lock" : "None";
}

namespace {

// --- Typed value checks ------------------------------------------------------------------------

template <class T>
struct EnumNames;
template <>
struct EnumNames<PointerButton> {
  static constexpr std::span<const std::string_view> names{pointer_button_names};
};
template <>
struct EnumNames<ButtonDirection> {
  static constexpr std::span<const std::string_view> names{button_direction_names};
};
template <>
struct EnumNames<ScrollDirection> {
  static constexpr std::span<const std::string_view> names{scroll_direction_names};
};
template <>
struct EnumNames<MediaAction> {
  static constexpr std::span<const std::string_view> names{media_action_names};
};
template <>
struct EnumNames<SystemAction> {
  static constexpr std::span<const std::string_view> names{system_action_names};
};
template <>
struct EnumNames<SecurityScreenFallback> {
  static constexpr std::span<const std::string_view> names{security_screen_fallback_names};
};

template <class T>
json::Read<T> read_as(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::read_bool(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return json::read_i32(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return json::read_u16(v);
  } else {
    static_assert(std::is_enum_v<T>);
    auto index = json::read_enum(v, EnumNames<T>::names);
    if (!index) return std::unexpected(index.error());
    return static_cast<T>(*index);
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
  using Struct = S;
  using Type = T;
};

// Reads `v` into the member; null stands for "not given" only in optional members.
template <auto M>
std::optional<ReadError> read_member(const Value& v, typename MemberOf<decltype(M)>::Struct& out) {
  using T = typename MemberOf<decltype(M)>::Type;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      (out.*M).reset();
      return std::nullopt;
    }
    auto read = read_as<typename T::value_type>(v);
    if (!read) return read.error();
    out.*M = std::move(*read);
  } else {
    auto read = read_as<T>(v);
    if (!read) return read.error();
    out.*M = std::move(*read);
  }
  return std::nullopt;
}

// Required: must be given, in both forms. Optional: may be left out of an object, but an array
// needs its element (null). Defaulted: may be left out of either.
enum class Presence { Required, Optional, Defaulted };

template <class S>
struct Field {
  std::string_view name;
  Presence presence;
  std::optional<ReadError> (*read)(const Value&, S&);
};

template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Struct> field(std::string_view name) {
  using T = typename MemberOf<decltype(M)>::Type;
  return {name, IsOptional<T>::value ? Presence::Optional : Presence::Required, &read_member<M>};
}
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Struct> defaulted(std::string_view name) {
  return {name, Presence::Defaulted, &read_member<M>};
}

// --- The shapes of the ten kinds ---------------------------------------------------------------

using C = CommandRequest;

template <class S>
struct Shape;
template <>
struct Shape<C::Wake> {
  static constexpr std::string_view variant = "struct variant CommandRequest::Wake with 3 elements";
  static constexpr std::array fields{field<&C::Wake::mac>("mac"), field<&C::Wake::broadcast>("broadcast"),
                                     field<&C::Wake::port>("port")};
};
template <>
struct Shape<C::MouseMove> {
  static constexpr std::string_view variant = "struct variant CommandRequest::MouseMove with 2 elements";
  static constexpr std::array fields{field<&C::MouseMove::delta_x>("delta_x"),
                                     field<&C::MouseMove::delta_y>("delta_y")};
};
template <>
struct Shape<C::MouseClick> {
  static constexpr std::string_view variant = "struct variant CommandRequest::MouseClick with 2 elements";
  static constexpr std::array fields{field<&C::MouseClick::button>("button"),
                                     field<&C::MouseClick::double_click>("double")};
};
template <>
struct Shape<C::MouseButton> {
  static constexpr std::string_view variant = "struct variant CommandRequest::MouseButton with 2 elements";
  static constexpr std::array fields{field<&C::MouseButton::button>("button"),
                                     field<&C::MouseButton::action>("action")};
};
template <>
struct Shape<C::MouseScroll> {
  static constexpr std::string_view variant = "struct variant CommandRequest::MouseScroll with 2 elements";
  static constexpr std::array fields{field<&C::MouseScroll::direction>("direction"),
                                     field<&C::MouseScroll::amount>("amount")};
};
template <>
struct Shape<C::KeyPress> {
  static constexpr std::string_view variant = "struct variant CommandRequest::KeyPress with 1 element";
  static constexpr std::array fields{field<&C::KeyPress::key>("key")};
};
template <>
struct Shape<C::TextInput> {
  static constexpr std::string_view variant = "struct variant CommandRequest::TextInput with 1 element";
  static constexpr std::array fields{field<&C::TextInput::text>("text")};
};
template <>
struct Shape<C::Media> {
  static constexpr std::string_view variant = "struct variant CommandRequest::Media with 1 element";
  static constexpr std::array fields{field<&C::Media::action>("action")};
};
template <>
struct Shape<C::System> {
  static constexpr std::string_view variant = "struct variant CommandRequest::System with 1 element";
  static constexpr std::array fields{field<&C::System::action>("action")};
};
template <>
struct Shape<C::SecurityScreen> {
  // Never quoted: the one field may be left out of the array form too.
  static constexpr std::string_view variant = "struct variant CommandRequest::SecurityScreen with 1 element";
  static constexpr std::array fields{defaulted<&C::SecurityScreen::fallback>("fallback")};
};
template <>
struct Shape<WakeRequest> {
  static constexpr std::string_view variant = "struct WakeRequest with 3 elements";
  static constexpr std::array fields{field<&WakeRequest::mac>("mac"), field<&WakeRequest::broadcast>("broadcast"),
                                     field<&WakeRequest::port>("port")};
};

// --- Object form -------------------------------------------------------------------------------

template <class S>
std::optional<std::size_t> field_index(std::string_view key) {
  const auto& fields = Shape<S>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return std::nullopt;  // not a field of this shape: ignored with its value
}

// Takes an object's members one at a time, in body order. `at`, when set, is where every error
// is located (a buffered object reports at its end); otherwise errors sit where they were found.
template <class S>
class ObjectFields {
 public:
  explicit ObjectFields(std::optional<Position> at) : at_(at) {}

  // A key as soon as it is read: a field given twice is refused here, before its value.
  std::optional<ReadError> key(std::string_view name, Position found) {
    const auto i = field_index<S>(name);
    if (!i) return std::nullopt;
    if (seen_[*i]) return json::duplicate_field(Shape<S>::fields[*i].name, at_.value_or(found));
    seen_[*i] = true;
    return std::nullopt;
  }

  // The value of a member whose key has been taken.
  std::optional<ReadError> value(const Member& member) {
    const auto i = field_index<S>(member.key);
    if (!i) return std::nullopt;
    const auto& field = Shape<S>::fields[*i];
    if (auto error = field.read(member.value, value_)) {
      ReadError located = error->within(field.name);
      if (at_) located.position = *at_;
      return located;
    }
    return std::nullopt;
  }

  // A whole member at once: its key, then its value.
  std::optional<ReadError> take(const Member& member) {
    if (auto error = key(member.key, member.value.start)) return error;
    return value(member);
  }

  // After the last member: the first required field, in declaration order, that was not given.
  json::Read<S> finish(Position end) {
    const auto& fields = Shape<S>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Required && !seen_[i]) return std::unexpected(json::missing_field(fields[i].name, end));
    }
    return std::move(value_);
  }

 private:
  std::optional<Position> at_;
  S value_{};
  std::array<bool, Shape<S>::fields.size()> seen_{};
};

// --- Array form --------------------------------------------------------------------------------

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// Takes the fields of S by position, one element at a time. Errors are located at `at` when set
// (a buffered array), else where they were found. Elements past the fields are an error unless
// the caller deals with them.
enum class Extra { Refuse, LeaveToCaller };
template <class S>
class PositionalFields {
 public:
  explicit PositionalFields(std::optional<Position> at) : at_(at) {}

  // The element for field `index` (counted from the first field element).
  std::optional<ReadError> take(std::size_t index, const Value& element) {
    const auto& fields = Shape<S>::fields;
    if (index >= fields.size()) return std::nullopt;
    if (auto error = fields[index].read(element, value_)) {
      ReadError located = error->within(fields[index].name);
      if (at_) located.position = *at_;
      return located;
    }
    return std::nullopt;
  }

  // After the last element, `present` field elements having been given.
  json::Read<S> finish(std::size_t present, Position array_end, Extra extra) {
    const auto& fields = Shape<S>::fields;
    for (std::size_t i = present; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Defaulted) continue;
      return std::unexpected(json::invalid_length(i, Shape<S>::variant, at_.value_or(array_end)));
    }
    if (present > fields.size() && extra == Extra::Refuse) {
      return std::unexpected(
          json::invalid_length(present, elements_in_sequence(fields.size()), at_.value_or(array_end)));
    }
    return std::move(value_);
  }

 private:
  std::optional<Position> at_;
  S value_{};
};

// --- CommandRequest ----------------------------------------------------------------------------

constexpr std::string_view tag_key = "type";

// The kind named by a tag value, checked as soon as the value is read.
json::Read<std::size_t> read_kind(const Value& v) {
  if (v.type != json::Type::String) return std::unexpected(json::invalid_type(v, "variant identifier", v.end));
  auto found = std::find(command_kind_names.begin(), command_kind_names.end(), v.text);
  if (found == command_kind_names.end()) return std::unexpected(json::unknown_variant(v.text, command_kind_names, v.end));
  return static_cast<std::size_t>(found - command_kind_names.begin());
}

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, CommandRequest::Kind>;

template <class S>
json::Read<CommandRequest> from_members(const std::vector<Member>& members, Position end) {
  ObjectFields<S> fields(end);
  for (const Member& member : members) {
    if (member.key == tag_key) continue;
    if (auto error = fields.take(member)) return std::unexpected(std::move(*error));
  }
  auto value = fields.finish(end);
  if (!value) return std::unexpected(value.error());
  return CommandRequest{std::move(*value)};
}

// The elements after the kind.
template <class S>
json::Read<CommandRequest> from_items(const std::vector<Value>& items, Position end) {
  PositionalFields<S> fields(end);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (auto error = fields.take(i - 1, items[i])) return std::unexpected(std::move(*error));
  }
  auto value = fields.finish(items.size() - 1, end, Extra::Refuse);
  if (!value) return std::unexpected(value.error());
  return CommandRequest{std::move(*value)};
}

// Calls f.template operator()<S>() for the kind with index `kind`.
template <class F, std::size_t... I>
json::Read<CommandRequest> with_kind(std::size_t kind, F&& f, std::index_sequence<I...>) {
  json::Read<CommandRequest> result = std::unexpected(ReadError{});
  ((kind == I ? (result = f.template operator()<KindAt<I>>(), true) : false) || ...);
  return result;
}
template <class F>
json::Read<CommandRequest> with_kind(std::size_t kind, F&& f) {
  return with_kind(kind, std::forward<F>(f), std::make_index_sequence<std::variant_size_v<CommandRequest::Kind>>{});
}

}  // namespace

json::Read<CommandRequest> read_command_request(std::string_view body) {
  // The kind is checked as soon as it is read, and a second "type" key as soon as it is seen, so
  // that either refusal outranks a syntax error further on; the kind's fields wait for the end.
  bool tag_seen = false;
  std::optional<std::size_t> kind;
  json::TopLevelHooks hooks;
  hooks.key = [&](std::string_view key, Position at) -> std::optional<ReadError> {
    if (key != tag_key) return std::nullopt;
    if (tag_seen) return json::duplicate_field(tag_key, at);
    tag_seen = true;
    return std::nullopt;
  };
  hooks.member = [&](const Member& member) -> std::optional<ReadError> {
    if (member.key != tag_key) return std::nullopt;
    auto read = read_kind(member.value);
    if (!read) return read.error();
    kind = *read;
    return std::nullopt;
  };
  hooks.element = [&](std::size_t index, const Value& element) -> std::optional<ReadError> {
    if (index != 0) return std::nullopt;
    auto read = read_kind(element);
    if (!read) return read.error();
    kind = *read;
    return std::nullopt;
  };
  auto parsed = json::parse(body, json::Trailing::Ignore, hooks);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& v = *parsed;

  if (v.type == json::Type::Object) {
    if (!kind) return std::unexpected(json::missing_field(tag_key, v.end));
    return with_kind(*kind, [&]<class S>() { return from_members<S>(v.members, v.end); });
  }
  if (v.type == json::Type::Array) {
    if (!kind) return std::unexpected(json::missing_field(tag_key, v.end));
    return with_kind(*kind, [&]<class S>() { return from_items<S>(v.items, v.end); });
  }
  return std::unexpected(json::invalid_type(v, "internally tagged enum CommandRequest", v.end));
}

// --- WakeRequest -------------------------------------------------------------------------------
// Read directly as the body comes: a key given twice is refused as soon as it is read, and each
// field is checked the moment its value or element is complete.

json::Read<WakeRequest> read_wake_request(std::string_view body) {
  constexpr std::size_t field_count = Shape<WakeRequest>::fields.size();
  ObjectFields<WakeRequest> members(std::nullopt);
  PositionalFields<WakeRequest> elements(std::nullopt);
  json::TopLevelHooks hooks;
  hooks.key = [&](std::string_view key, Position at) { return members.key(key, at); };
  hooks.member = [&](const Member& member) { return members.value(member); };
  hooks.element = [&](std::size_t index, const Value& element) -> std::optional<ReadError> {
    // The struct ends after its last field; a further element is where the array should close.
    if (index >= field_count) return json::syntax_error("trailing characters", element.start);
    return elements.take(index, element);
  };
  auto parsed = json::parse(body, json::Trailing::Ignore, hooks);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& v = *parsed;

  if (v.type == json::Type::Object) return members.finish(v.end);
  if (v.type == json::Type::Array) return elements.finish(v.items.size(), v.end, Extra::LeaveToCaller);
  return std::unexpected(json::invalid_type(v, "struct WakeRequest", v.end));
}

}  // namespace nudgelet::control
