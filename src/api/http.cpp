/*
 * Collects header values by exact, case-sensitive name, and resolves an Answer, running deferred
 * blocking work on the caller's thread.
 */
#include "api/http.hpp"

namespace nudgelet::api {

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

Response reply_now(Answer answer) {
  if (auto* work = std::get_if<BlockingWork<Response>>(&answer)) return work->run();
  return std::get<Response>(std::move(answer));
}

}  // namespace nudgelet::api
