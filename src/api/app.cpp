/*
 * Builds the API's route table, where each route pairs a method and path with an endpoint closure
 * holding a copy of the ApiState and the handler. On each request the closure copies that state
 * again and, for query and body routes, runs the route's reader. A reader error is returned as the
 * answer; otherwise the handler's reply becomes a JSON answer. Body handlers may return blocking
 * work, whose JSON conversion is then deferred into that work. new_api_state creates the shared
 * state, and snapshot_config_for_api gives handlers their per-request configuration copy.
 */
#include "api/app.hpp"

#include <utility>

#include "api/routes/command.hpp"
#include "api/routes/pairing.hpp"
#include "api/routes/status.hpp"
#include "api/routes/wake.hpp"
#include "control/command.hpp"

namespace nudgelet::api {

namespace {

// A handler's reply as the router answers it; work that may block stays work.
Answer json_answer(const HandlerReply& reply) { return json_reply(reply); }
// A ready reply is converted at once; blocking work is rewrapped so that the handler's blocking
// part and the conversion to JSON both run only when the caller runs the returned work.
Answer json_answer(ReplyOrWork<HandlerReply> answer) {
  if (auto* reply = std::get_if<HandlerReply>(&answer)) return json_reply(*reply);
  // The variant held no HandlerReply, so it must hold BlockingWork and this std::get cannot throw.
  auto work = std::get<BlockingWork<HandlerReply>>(std::move(answer));
  return BlockingWork<Response>{[run = std::move(work.run)] { return json_reply(run()); }};
}

// Each request works on its own copy of the state.
template <class Handler>
Router::Endpoint plain_endpoint(const ApiState& state, Handler handler) {
  // State and handler are captured by value, so the endpoint stays usable after the ApiState
  // passed to build_api_router is gone.
  return [state, handler](const Request& request) {
    // The shared parts of the copy are handles, so failure counts and pairing changes still reach
    // every copy; only plain fields such as headless are private to the request.
    const ApiState copy = state;
    return json_reply(handler(copy, request.peer, request.headers));
  };
}

template <class Handler, class Reader>
Router::Endpoint json_body_endpoint(const ApiState& state, Handler handler, Reader reader) {
  return [state, handler, reader](const Request& request) -> Answer {
    const ApiState copy = state;
    auto input = extract_json_body(request, reader);
    // On a reader error the handler is never called and the reader's error is the whole answer.
    if (!input) return std::move(input.error());
    // json_answer rather than json_reply because body handlers may return either a reply or
    // blocking work; query and plain endpoints accept only a ready reply.
    return json_answer(handler(copy, request.peer, request.headers, *input));
  };
}

template <class Handler, class Reader>
Router::Endpoint query_endpoint(const ApiState& state, Handler handler, Reader reader) {
  return [state, handler, reader](const Request& request) {
    const ApiState copy = state;
    auto input = extract_query(request, reader);
    if (!input) return std::move(input.error());
    return json_reply(handler(copy, request.peer, request.headers, *input));
  };
}

}  // namespace

ApiState new_api_state(const platform::Platform& platform, state::SharedConfig config, PairingState pairing,
                       state::SharedDevices devices, bool headless, std::shared_ptr<const support::Clock> clock) {
  // A null clock falls back to the steady clock, so callers may pass nullptr; the failure table
  // always starts empty.
  if (!clock) clock = support::steady_clock();
  return ApiState{platform, std::move(config), AuthFailureTable{}, std::move(pairing), std::move(devices), headless,
                  std::move(clock)};
}

ApiResult<state::AppConfig> snapshot_config_for_api(const state::SharedConfig& config) {
  auto copy = state::snapshot_config(config);
  // A failed snapshot becomes status 500 carrying the snapshot error's own display text.
  if (!copy) return std::unexpected(ApiError{copy.error().display(), 500});
  return std::move(*copy);
}

Router build_api_router(const ApiState& state) {
  Router router;
  // Each handler is wrapped in a generic lambda so overload resolution picks its signature at the
  // call, from the arguments the endpoint passes.
  router.add(RouteMethod::Get, "/", plain_endpoint(state, [](const auto&... a) { return handle_root(a...); }));
  router.add(RouteMethod::Get, "/v1/health", plain_endpoint(state, [](const auto&... a) { return handle_health(a...); }));
  router.add(RouteMethod::Get, "/v1/info", plain_endpoint(state, [](const auto&... a) { return handle_info(a...); }));
  router.add(RouteMethod::Get, "/v1/pairing/check",
             plain_endpoint(state, [](const auto&... a) { return handle_pairing_check(a...); }));
  router.add(RouteMethod::Get, "/v1/pairing/status",
             query_endpoint(
                 state, [](const auto&... a) { return handle_pairing_status(a...); },
                 [](std::string_view query) { return read_status_query(query); }));
  router.add(RouteMethod::Post, "/v1/pairing/enroll",
             json_body_endpoint(
                 state, [](const auto&... a) { return handle_pairing_enroll(a...); },
                 [](std::string_view body) { return read_enroll_request(body); }),
             RouteBody::Json);
  // Activation is a POST with no body reader, so it takes only peer and headers like the GET
  // routes.
  router.add(RouteMethod::Post, "/v1/pairing/activate",
             plain_endpoint(state, [](const auto&... a) { return handle_pairing_activate(a...); }));
  router.add(RouteMethod::Post, "/v1/wake",
             json_body_endpoint(
                 state, [](const auto&... a) { return handle_wake(a...); },
                 [](std::string_view body) { return control::read_wake_request(body); }),
             RouteBody::Json);
  router.add(RouteMethod::Post, "/v1/command",
             json_body_endpoint(
                 state, [](const auto&... a) { return handle_command(a...); },
                 [](std::string_view body) { return control::read_command_request(body); }),
             RouteBody::Json);
  return router;
}

}  // namespace nudgelet::api
