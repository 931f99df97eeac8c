/*
 * Checks the two text forms of the library's error type: the short text for display and the nested
 * debug form. A single table pairs errors from several areas, each converted to the common Error,
 * with both expected strings.
 */
#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "kt_types/error.hpp"

namespace kt_types::error {
namespace {

TEST(LabModelError, DisplayTexts) {
  const struct {
    Error e;
    const char* text;
    // The debug form wraps the inner error in the name of its area, so it tells apart errors whose
    // display text does not name one.
    const char* debug;
  } cases[] = {
      {kt_types::connection::error::Error{}, "Connection Addition Error", "Connection(ConnectionAdditionError)"},
      {kt_types::container::error::Error::addition_error(), "Container Addition Error",
       "Container(ContainerAdditionError)"},
      {kt_types::container::error::Error::invalid_type(), "Invalid Container Type", "Container(InvalidContainerType)"},
      {kt_types::container::error::Error::invalid_update_data(), "Invalid Container Update Data",
       "Container(InvalidContainerUpdateData)"},
      {common::error::Error::custom("missing input device"), "Error: missing input device",
       R"(Common(Custom(CustomError { message: "missing input device" })))"},
      {common::mode::error::Error{}, "InvalidMode", "Mode(InvalidMode)"},
      {RecordableError(kit::Error("missing field `n`")), "missing field `n`", R"(Recordable(Json(Error("missing field `n`", line: 0, column: 0))))"},
      {RecordableError::generic("detail"), "Generic Recordable Error", R"(Recordable(Generic("detail")))"},
      {SetupError::activation(), "Setup Activation Error", "Setup(Activation)"},
      {SetupError::generic("detail"), "Generic Setup Error", R"(Setup(Generic("detail")))"},
      {common::user::error::Error{}, "InvalidUserId", "User(InvalidUserId)"},
  };
  for (const auto& c : cases) {
    // The two forms can carry different detail: RecordableError::generic("detail") displays as
    // "Generic Recordable Error", and "detail" appears only in the debug form.
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(kit::debug(c.e), c.debug);
  }
}

}  // namespace
}  // namespace kt_types::error
