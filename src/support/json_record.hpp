#pragma once
// A record described once: a table of its fields, each a JSON key, the member it fills and how
// that member's value is read and written, in declaration order (the written key order and the
// order of the array form). Over such a table: the writer, the reader of a stored file and the
// reader of a request body, so a new field is one line of its table.
//
//   constexpr std::array device_fields{json::field<&PairedDevice::id>("id"), ...};
//   constexpr json::Record<PairedDevice> device_record{"struct PairedDevice", device_fields};

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace nudgelet::support::json {

// How a field may be left out. Required: never, and null is refused. Optional (a std::optional
// member): left out of an object or given as null means not given, but an array form needs its
// element. Defaulted: may be left out of either form; the member keeps its starting value.
enum class Presence { Required, Optional, Defaulted };

template <class S>
struct Field {
  std::string_view name;
  Presence presence;
  std::optional<ReadError> (*read)(const Value&, S&);
  void (*write)(Writer&, const S&);
};

template <class S>
struct Record {
  std::string_view name;  // as errors name it: "struct WakeRequest", "struct variant CommandRequest::Wake"
  std::span<const Field<S>> fields;
};

// --- Value codecs: read(value, out) and write(writer, value) for one member type ----------------

// Texts, flags and integers (errors as read_string, read_bool, read_i32, ...).
struct Plain {
  static std::optional<ReadError> read(const Value& v, std::string& out);
  static std::optional<ReadError> read(const Value& v, bool& out);
  static std::optional<ReadError> read(const Value& v, std::int32_t& out);
  static std::optional<ReadError> read(const Value& v, std::uint16_t& out);
  static std::optional<ReadError> read(const Value& v, std::uint32_t& out);
  static std::optional<ReadError> read(const Value& v, std::uint64_t& out);
  static void write(Writer& w, const std::string& value) { w.string(value); }
  static void write(Writer& w, bool value) { w.boolean(value); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  static void write(Writer& w, T value) {
    w.number(value);
  }
};

// An enumeration by its JSON names in index order, in the forms of read_enum.
template <const auto& names>
struct Named {
  template <class E>
  static std::optional<ReadError> read(const Value& v, E& out) {
    auto index = read_enum(v, names);
    if (!index) return index.error();
    out = static_cast<E>(*index);
    return std::nullopt;
  }
  template <class E>
  static void write(Writer& w, E value) {
    w.string(names.at(static_cast<std::size_t>(value)));
  }
};

// --- Building a table ------------------------------------------------------------------------

namespace detail {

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

template <auto M>
using StructOf = typename MemberOf<decltype(M)>::Struct;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::Type;

// Null stands for "not given" only in optional members.
template <auto M, class Codec>
std::optional<ReadError> read_member(const Value& v, StructOf<M>& out) {
  using T = TypeOf<M>;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      (out.*M).reset();
      return std::nullopt;
    }
    typename T::value_type value{};
    if (auto error = Codec::read(v, value)) return error;
    out.*M = std::move(value);
    return std::nullopt;
  } else {
    return Codec::read(v, out.*M);
  }
}

template <auto M, class Codec>
void write_member(Writer& w, const StructOf<M>& in) {
  if constexpr (IsOptional<TypeOf<M>>::value) {
    if (!(in.*M)) {
      w.null();
    } else {
      Codec::write(w, *(in.*M));
    }
  } else {
    Codec::write(w, in.*M);
  }
}

}  // namespace detail

// A field that must be given, or, for a std::optional member, may be left out or null.
template <auto M, class Codec = Plain>
constexpr Field<detail::StructOf<M>> field(std::string_view name) {
  constexpr Presence presence = detail::IsOptional<detail::TypeOf<M>>::value ? Presence::Optional : Presence::Required;
  return {name, presence, &detail::read_member<M, Codec>, &detail::write_member<M, Codec>};
}
// A field that may be left out of either form.
template <auto M, class Codec = Plain>
constexpr Field<detail::StructOf<M>> defaulted(std::string_view name) {
  return {name, Presence::Defaulted, &detail::read_member<M, Codec>, &detail::write_member<M, Codec>};
}

// --- Error texts of the array form -----------------------------------------------------------

// "1 element", "3 elements".
std::string element_count(std::size_t n);
// Whether an array of `present` field elements lacks one that must be given (only defaulted
// fields may be left out of the array form).
template <class S>
bool short_of_fields(const Record<S>& record, std::size_t present) {
  for (std::size_t i = present; i < record.fields.size(); ++i) {
    if (record.fields[i].presence != Presence::Defaulted) return true;
  }
  return false;
}
// "invalid length <present>, expected <record name> with <field count> elements".
template <class S>
ReadError too_few_elements(const Record<S>& record, std::size_t present, Position at) {
  return invalid_length(present, std::string(record.name) + " with " + element_count(record.fields.size()), at);
}

// --- Writing ---------------------------------------------------------------------------------

// The record as an object of every field in table order.
template <class S>
void write_record(Writer& w, const S& value, const Record<S>& record) {
  w.begin_object();
  for (const Field<S>& field : record.fields) {
    w.key(field.name);
    field.write(w, value);
  }
  w.end_object();
}

// --- Reading a stored file -------------------------------------------------------------------
// The whole value is at hand. Object form: every field is matched first (a repeated one refused
// at the object's end), then the first absent required field in table order is refused, then the
// values are read in table order. Array form: the length is checked first (more elements than
// fields: "fewer elements in array"), then the elements are read by position. Fields left out
// keep their value in `start`.

template <class S>
Read<S> read_stored_record(const Value& v, const Record<S>& record, S start = {}) {
  const auto& fields = record.fields;
  auto located = [&](std::size_t i, const ReadError& error) { return std::unexpected(error.within(fields[i].name)); };
  if (v.type == Type::Object) {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const Field<S>& field : fields) names.push_back(field.name);
    auto slots = match_fields(v, names);
    if (!slots) return std::unexpected(slots.error());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((*slots)[i] == nullptr && fields[i].presence == Presence::Required)
        return std::unexpected(missing_field(fields[i].name, v.end));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (const Value* given = (*slots)[i]) {
        if (auto error = fields[i].read(*given, start)) return located(i, *error);
      }
    }
    return start;
  }
  if (v.type == Type::Array) {
    if (v.items.size() > fields.size())
      return std::unexpected(invalid_length(v.items.size(), "fewer elements in array", v.end));
    if (short_of_fields(record, v.items.size()))
      return std::unexpected(too_few_elements(record, v.items.size(), v.end));
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (auto error = fields[i].read(v.items[i], start)) return located(i, *error);
    }
    return start;
  }
  return std::unexpected(invalid_type(v, record.name, v.end));
}

// --- Reading a request body ------------------------------------------------------------------
// Members or elements are taken one at a time, in body order, so that a body can be checked as
// it is read. `at`, when set, is where every error is located (a buffered object or array
// reports at its end); otherwise errors sit where they were found.

template <class S>
class ObjectFields {
 public:
  ObjectFields(const Record<S>& record, std::optional<Position> at)
      : record_(record), at_(at), seen_(record.fields.size(), false) {}

  // A key as soon as it is read: a field given twice is refused here, before its value. Keys
  // that are not fields are ignored with their values.
  std::optional<ReadError> key(std::string_view name, Position found) {
    const auto i = index_of(name);
    if (!i) return std::nullopt;
    if (seen_[*i]) return duplicate_field(record_.fields[*i].name, at_.value_or(found));
    seen_[*i] = true;
    return std::nullopt;
  }

  // The value of a member whose key has been taken.
  std::optional<ReadError> value(const Member& member) {
    const auto i = index_of(member.key);
    if (!i) return std::nullopt;
    const Field<S>& field = record_.fields[*i];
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

  // After the last member: the first required field, in table order, that was not given.
  Read<S> finish(Position end) {
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      if (record_.fields[i].presence == Presence::Required && !seen_[i])
        return std::unexpected(missing_field(record_.fields[i].name, end));
    }
    return std::move(value_);
  }

 private:
  std::optional<std::size_t> index_of(std::string_view key) const {
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      if (record_.fields[i].name == key) return i;
    }
    return std::nullopt;
  }

  Record<S> record_;
  std::optional<Position> at_;
  S value_{};
  std::vector<bool> seen_;
};

// Elements past the fields are refused ("N elements in sequence") unless the caller deals with
// them as they come.
enum class Extra { Refuse, LeaveToCaller };

template <class S>
class PositionalFields {
 public:
  PositionalFields(const Record<S>& record, std::optional<Position> at) : record_(record), at_(at) {}

  // The element for field `index` (counted from the first field element).
  std::optional<ReadError> take(std::size_t index, const Value& element) {
    if (index >= record_.fields.size()) return std::nullopt;
    const Field<S>& field = record_.fields[index];
    if (auto error = field.read(element, value_)) {
      ReadError located = error->within(field.name);
      if (at_) located.position = *at_;
      return located;
    }
    return std::nullopt;
  }

  // After the last element, `present` field elements having been given.
  Read<S> finish(std::size_t present, Position array_end, Extra extra) {
    const std::size_t count = record_.fields.size();
    if (short_of_fields(record_, present))
      return std::unexpected(too_few_elements(record_, present, at_.value_or(array_end)));
    if (present > count && extra == Extra::Refuse)
      return std::unexpected(invalid_length(present, element_count(count) + " in sequence", at_.value_or(array_end)));
    return std::move(value_);
  }

 private:
  Record<S> record_;
  std::optional<Position> at_;
  S value_{};
};

// A body holding one record, object or array form, read directly as it comes: a key given twice
// is refused as soon as it is read, each field is checked the moment its value or element is
// complete, and an element past the last field is a syntax error where the array should close.
// Whatever follows the first complete value is ignored.
template <class S>
Read<S> read_body_record(std::string_view body, const Record<S>& record) {
  ObjectFields<S> members(record, std::nullopt);
  PositionalFields<S> elements(record, std::nullopt);
  TopLevelHooks hooks;
  hooks.key = [&](std::string_view key, Position at) { return members.key(key, at); };
  hooks.member = [&](const Member& member) { return members.value(member); };
  hooks.element = [&](std::size_t index, const Value& element) -> std::optional<ReadError> {
    if (index >= record.fields.size()) return syntax_error("trailing characters", element.start);
    return elements.take(index, element);
  };
  auto parsed = parse(body, Trailing::Ignore, hooks);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& v = *parsed;
  if (v.type == Type::Object) return members.finish(v.end);
  if (v.type == Type::Array) return elements.finish(v.items.size(), v.end, Extra::LeaveToCaller);
  return std::unexpected(invalid_type(v, record.name, v.end));
}

}  // namespace nudgelet::support::json
