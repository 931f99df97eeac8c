/*
 * Pins the frame that carries a handler's answer to a socket: a JSON array of a name and a string,
 * where that string is the payload's own text. Frames are built, parsed back and compared, then
 * one is sent through an in-memory bus to see both delivery and the error once no receiver is
 * left.
 */
#include "kt_app_lib/handlers/message.hpp"

#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kt_events/response.hpp"

namespace {

using kt_app_lib::handlers::generate_websocket_tx_message;
using kt_app_lib::handlers::send_websocket_tx_message;

TEST(HandlerFrame, AcknowledgementTexts) {
  EXPECT_EQ(kt_events::response::ack("clear_setup"), R"(["clear_setup","ack"])");
  EXPECT_EQ(kt_events::response::ack("pause_recipe"), R"(["pause_recipe","ack"])");
  EXPECT_EQ(kt_events::response::ack_ok(), R"(["ok","ack"])");
}

TEST(HandlerFrame, ResponseTextCarriesThePayloadAsAString) {
  // The empty string and the text with a raw tab and newline are not JSON, so the frame must
  // escape the payload as plain text without parsing it.
  const std::string payloads[] = {R"({"device_ids":[1,2],"session_timestamp":5})", R"("quoted \"x\" and \\ back")", "null",
                                  "", "tab\there\nline"};
  for (const auto& payload : payloads) {
    const auto text = generate_websocket_tx_message("deleted_devices", payload);
    auto v = kit::parse_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_EQ(v->as_array().size(), 2u) << text;
    EXPECT_EQ(v->as_array()[0].as_string(), "deleted_devices") << text;
    EXPECT_EQ(v->as_array()[1].as_string(), payload) << "round trip of " << text;
  }
  EXPECT_EQ(generate_websocket_tx_message("registered_user", R"({"application_version":"v0.0.8"})"),
            R"(["registered_user","{\"application_version\":\"v0.0.8\"}"])");
  EXPECT_EQ(generate_websocket_tx_message("error", "null"), R"(["error","null"])");
}

TEST(HandlerFrame, SendReachesTheBusOrFailsWithoutReceivers) {
  kt_events::events::GlobalChannels bus(8);
  const auto user = common::user::UserId::user(3);
  ASSERT_TRUE(send_websocket_tx_message(user, "get_setup", "{}", bus.tx).has_value());
  // The bus has had its receiver since construction, so the event is already waiting and no loop
  // or thread is needed.
  auto got = bus.rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto* tx = (*got)->get_if<kt_events::events::TxWebSocket>();
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->value.user_id, user);
  EXPECT_EQ(tx->value.payload, R"(["get_setup","{}"])");

  kt_events::events::Sender lonely = [] {
    kt_events::events::GlobalChannels alone(8);
    return alone.tx;  // the receiver goes with `alone`
  }();
  auto failed = send_websocket_tx_message(user, "get_setup", "{}", lonely);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "channel closed");
}

TEST(HandlerFrame, MessageKnowsItsOrigin) {
  // The state is null here, so neither the origin test nor the request copy may touch it.
  kt_app_lib::handlers::HandlerMessage m{common::user::UserId::lab(), std::nullopt, {"clear_setup", kit::Value()},
                                         kt_app_lib::handlers::RecipeProcess{{"127.0.0.1", 4000}}, nullptr};
  EXPECT_FALSE(m.from_browser());
  EXPECT_EQ(m.copy_request().request, "clear_setup");
}

}  // namespace
