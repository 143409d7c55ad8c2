#include "control/command.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/json_record.hpp"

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

bool may_block(const CommandRequest& command) {
  using C = CommandRequest;
  return !(std::holds_alternative<C::MouseMove>(command.kind) || std::holds_alternative<C::MouseClick>(command.kind) ||
           std::holds_alternative<C::MouseButton>(command.kind) || std::holds_alternative<C::MouseScroll>(command.kind));
}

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

// --- The shapes of the ten kinds ---------------------------------------------------------------

using C = CommandRequest;
using json::defaulted;
using json::field;
template <const auto& names>
using Named = json::Named<names>;

template <class S>
struct Shape;
template <>
struct Shape<C::Wake> {
  static constexpr std::array fields{field<&C::Wake::mac>("mac"), field<&C::Wake::broadcast>("broadcast"),
                                     field<&C::Wake::port>("port")};
  static constexpr json::Record<C::Wake> record{"struct variant CommandRequest::Wake", fields};
};
template <>
struct Shape<C::MouseMove> {
  static constexpr std::array fields{field<&C::MouseMove::delta_x>("delta_x"),
                                     field<&C::MouseMove::delta_y>("delta_y")};
  static constexpr json::Record<C::MouseMove> record{"struct variant CommandRequest::MouseMove", fields};
};
template <>
struct Shape<C::MouseClick> {
  static constexpr std::array fields{field<&C::MouseClick::button, Named<pointer_button_names>>("button"),
                                     field<&C::MouseClick::double_click>("double")};
  static constexpr json::Record<C::MouseClick> record{"struct variant CommandRequest::MouseClick", fields};
};
template <>
struct Shape<C::MouseButton> {
  static constexpr std::array fields{field<&C::MouseButton::button, Named<pointer_button_names>>("button"),
                                     field<&C::MouseButton::action, Named<button_direction_names>>("action")};
  static constexpr json::Record<C::MouseButton> record{"struct variant CommandRequest::MouseButton", fields};
};
template <>
struct Shape<C::MouseScroll> {
  static constexpr std::array fields{field<&C::MouseScroll::direction, Named<scroll_direction_names>>("direction"),
                                     field<&C::MouseScroll::amount>("amount")};
  static constexpr json::Record<C::MouseScroll> record{"struct variant CommandRequest::MouseScroll", fields};
};
template <>
struct Shape<C::KeyPress> {
  static constexpr std::array fields{field<&C::KeyPress::key>("key")};
  static constexpr json::Record<C::KeyPress> record{"struct variant CommandRequest::KeyPress", fields};
};
template <>
struct Shape<C::TextInput> {
  static constexpr std::array fields{field<&C::TextInput::text>("text")};
  static constexpr json::Record<C::TextInput> record{"struct variant CommandRequest::TextInput", fields};
};
template <>
struct Shape<C::Media> {
  static constexpr std::array fields{field<&C::Media::action, Named<media_action_names>>("action")};
  static constexpr json::Record<C::Media> record{"struct variant CommandRequest::Media", fields};
};
template <>
struct Shape<C::System> {
  static constexpr std::array fields{field<&C::System::action, Named<system_action_names>>("action")};
  static constexpr json::Record<C::System> record{"struct variant CommandRequest::System", fields};
};
template <>
struct Shape<C::SecurityScreen> {
  // The one field may be left out of the array form too.
  static constexpr std::array fields{
      defaulted<&C::SecurityScreen::fallback, Named<security_screen_fallback_names>>("fallback")};
  static constexpr json::Record<C::SecurityScreen> record{"struct variant CommandRequest::SecurityScreen", fields};
};

constexpr std::array wake_request_fields{field<&WakeRequest::mac>("mac"), field<&WakeRequest::broadcast>("broadcast"),
                                         field<&WakeRequest::port>("port")};
constexpr json::Record<WakeRequest> wake_request_record{"struct WakeRequest", wake_request_fields};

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
  json::ObjectFields<S> fields(Shape<S>::record, end);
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
  json::PositionalFields<S> fields(Shape<S>::record, end);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (auto error = fields.take(i - 1, items[i])) return std::unexpected(std::move(*error));
  }
  auto value = fields.finish(items.size() - 1, end, json::Extra::Refuse);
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

json::Read<WakeRequest> read_wake_request(std::string_view body) {
  return json::read_body_record(body, wake_request_record);
}

}  // namespace nudgelet::control
