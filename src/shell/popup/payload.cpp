/*
 * Builds the pairing payload by collecting each field into a map keyed by name, holding either a
 * string or an unsigned integer, then writing the entries in map order through the compact JSON
 * writer. The optional ip and mac are added only when present, so an absent value leaves no key at
 * all.
 */
#include "shell/popup/payload.hpp"

#include <map>
#include <variant>

#include "api/version.hpp"
#include "support/json.hpp"

namespace nudgelet::shell {

std::string build_pairing_payload(std::string token, std::string name, std::uint16_t api_port, std::uint16_t tls_port,
                                  std::string fingerprint, std::optional<std::string> ip,
                                  std::optional<std::string> mac) {
  // A map ordered by key bytes, so the keys come out sorted whatever the order of insertion.
  using JsonValue = std::variant<std::string, std::uint64_t>;
  std::map<std::string, JsonValue, std::less<>> fields;
  fields.emplace("v", pairing_payload_version);
  fields.emplace("kind", std::string(pairing_payload_kind));
  fields.emplace("name", std::move(name));
  // The ports are widened to uint64 so that every number uses the same variant alternative and the
  // same writer.number call.
  fields.emplace("api_port", std::uint64_t{api_port});
  fields.emplace("tls_port", std::uint64_t{tls_port});
  fields.emplace("fp", std::move(fingerprint));
  fields.emplace("token", std::move(token));
  fields.emplace("protocol_version", std::uint64_t{api::protocol_version});
  if (ip) fields.emplace("ip", std::move(*ip));
  if (mac) fields.emplace("mac", std::move(*mac));

  support::json::Writer writer(support::json::Writer::Style::Compact);
  writer.begin_object();
  for (const auto& [key, value] : fields) {
    writer.key(key);
    // The variant has only two alternatives, so a value that is not a string is the uint64, and
    // std::get cannot throw here.
    if (const auto* text = std::get_if<std::string>(&value)) {
      writer.string(*text);
    } else {
      writer.number(std::get<std::uint64_t>(value));
    }
  }
  writer.end_object();
  return std::move(writer).text();
}

}  // namespace nudgelet::shell
