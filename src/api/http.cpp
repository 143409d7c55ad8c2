#include "api/http.hpp"

namespace nudgelet::api {

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

}  // namespace nudgelet::api
