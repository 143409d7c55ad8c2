/*
 * Out-of-line codecs for JSON record tables: each Plain::read overload runs the matching typed
 * reader and moves its result into the member. element_count words the counts used in array-length
 * errors.
 */
#include "support/json_record.hpp"

namespace nudgelet::support::json {

namespace {

template <class T>
std::optional<ReadError> assign(Read<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

}  // namespace

std::optional<ReadError> Plain::read(const Value& v, std::string& out) { return assign(read_string(v), out); }
std::optional<ReadError> Plain::read(const Value& v, bool& out) { return assign(read_bool(v), out); }
std::optional<ReadError> Plain::read(const Value& v, std::int32_t& out) { return assign(read_i32(v), out); }
std::optional<ReadError> Plain::read(const Value& v, std::uint16_t& out) { return assign(read_u16(v), out); }
std::optional<ReadError> Plain::read(const Value& v, std::uint32_t& out) { return assign(read_u32(v), out); }
std::optional<ReadError> Plain::read(const Value& v, std::uint64_t& out) { return assign(read_u64(v), out); }

// Only exactly one is singular: 0 gives "0 elements".
std::string element_count(std::size_t n) { return n == 1 ? std::string("1 element") : std::to_string(n) + " elements"; }

}  // namespace nudgelet::support::json
