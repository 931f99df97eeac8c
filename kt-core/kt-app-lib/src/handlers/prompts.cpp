// A running recipe's prompt and input: the recipe process sets them and reads the
// answer; the browser answers them. An answer to an item whose pause_recipe is set
// continues the (stopped) recipe process.
#include "kt_app_lib/handlers/handlers.hpp"

#include "common.hpp"
#include "kt_types/recipe.hpp"

namespace kt_app_lib::handlers {

namespace {

namespace rsp = kt_events::response;
using kt_events::request::Request;

std::string ack_of(Request r) { return rsp::ack(kt_events::request::as_str(r)); }

// Returned by value, yet the handlers write through this temporary: what set_prompt stores here is
// what a later request's get_prompt reads.
kt_types::recipe::UserRecipe recipe(const HandlerMessage& m) { return m.state->setup(m.user_id).recipe(); }

// Serialises the response first, so a response that cannot become text turns into an error and no
// reply is built.
HandlerResult reply_with(const rsp::ResponseMessage& response) {
  auto text = detail::response_text(response);
  if (!text) return std::unexpected(std::move(text.error()));
  return detail::reply(std::move(*text));
}

}  // namespace

// The request is decoded before the recipe is touched, so a malformed one leaves the earlier
// prompt in place.
HandlerResult handle_set_recipe_prompt(HandlerMessage m) {
  auto request = detail::read_record<kt_types::recipe::SetRecipePromptMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  recipe(m).set_prompt(std::move(request->prompt));
  return detail::reply(ack_of(Request::SetRecipePrompt));
}

HandlerResult handle_get_recipe_prompt(HandlerMessage m) {
  auto prompt = recipe(m).get_prompt();
  // With no prompt set, the response stays empty, so the process does not receive a prompt message
  // with an empty payload.
  if (!prompt) return HandlerResponse{};
  return reply_with(rsp::to_response(rsp::GetRecipePromptMessage{kit::to_value(*prompt)}));
}

HandlerResult handle_do_recipe_prompt(HandlerMessage m) {
  const auto r = recipe(m);
  const auto prompt = r.get_prompt();
  // Taken from the prompt before clear_prompt runs, because the flag goes with it. A missing
  // prompt or an unset pause_recipe counts as false, and the recipe is then not resumed.
  const bool resume = prompt && prompt->pause_recipe.value_or(false);
  // Cleared before the resume, so a process that runs again at once does not find the answered
  // prompt still set.
  r.clear_prompt();
  if (resume) r.resume_recipe();
  return detail::reply(ack_of(Request::DoRecipePrompt));
}

HandlerResult handle_set_recipe_input(HandlerMessage m) {
  auto request = detail::read_record<kt_types::recipe::SetRecipeInputMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  recipe(m).set_input(std::move(request->input));
  return detail::reply(ack_of(Request::SetRecipeInput));
}

HandlerResult handle_get_recipe_input(HandlerMessage m) {
  auto input = recipe(m).get_input();
  if (!input) return HandlerResponse{};
  return reply_with(rsp::to_response(rsp::GetRecipeInputMessage{kit::to_value(*input)}));
}

// Reading and clearing are one step, so an answer stored in between is never cleared
// unread.
HandlerResult handle_get_recipe_input_value(HandlerMessage m) {
  return reply_with(rsp::to_response(rsp::GetRecipeInputValueMessage{recipe(m).take_input_value()}));
}

HandlerResult handle_do_recipe_input(HandlerMessage m) {
  auto request = detail::read_request<kt_events::request::messages::DoRecipeInputMessage>(m);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto r = recipe(m);
  // The input is read only for its pause_recipe flag and is not cleared here, unlike an answered
  // prompt. The value is stored even when no input is set.
  const auto input = r.get_input();
  const bool resume = input && input->pause_recipe.value_or(false);
  // Stored before the resume: the continued process may ask for the value straight away through
  // handle_get_recipe_input_value, which takes it.
  r.set_input_value(std::move(request->value));
  if (resume) r.resume_recipe();
  return detail::reply(ack_of(Request::DoRecipeInput));
}

}  // namespace kt_app_lib::handlers
