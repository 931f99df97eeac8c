/*
 * Checks how setups, recipes and layouts are stored, changed, read and deleted, and that a user's
 * calls touch only that user's own rows. Each test builds a request payload for user 5 or 6, saves
 * it through the db functions and compares the returned row or the table's content. Many calls
 * return an optional inside a result: the outer level is a database failure, the inner one is
 * empty when no row fits the id and the owner. The clock is moved only where a timestamp must be
 * shown not to change.
 */
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/db/models.hpp"
#include "kt_app_lib/db/stored_text.hpp"

namespace kt_app_lib::testing {
namespace {

using web::models::SaveUsersModelRequestPayload;

class ModelStore : public DbTest {
 protected:
  // Both owners must exist before a save, because a model's user_id is a foreign key.
  ModelStore() { exec("INSERT INTO user (id, username) VALUES (5, 'five'), (6, 'six')"); }
  SaveUsersModelRequestPayload req(std::int32_t user, const char* name, bool pub = false) {
    SaveUsersModelRequestPayload r;
    r.user_id = user;
    r.name = name;
    // The field stays unset rather than false when pub is not given, so the default for a missing
    // value is exercised.
    if (pub) r.public_ = true;
    return r;
  }
};

TEST_F(ModelStore, SaveWithOnlyAName) {
  auto row = db::setup::create_setup(conn, req(5, "A"));
  ASSERT_TRUE(row) << kit::debug(row.error());
  EXPECT_EQ(row->name, "A");
  EXPECT_EQ(row->public_, false);
  EXPECT_EQ(row->timestamp, kt_entity::DateTime::from_ms(kStart));
  EXPECT_EQ(row->user_id, 5);
  EXPECT_FALSE(row->setup);
  EXPECT_FALSE(row->sandbox_data);
  EXPECT_FALSE(row->description);
}

// Fields missing from an update keep their stored value, with one exception: a missing public flag
// makes the row private, as it does on creation.
TEST_F(ModelStore, UpdateKeepsTimestampAndMakesPrivate) {
  auto r = req(5, "A", true);
  r.setup = *kit::parse_json(R"({"devices":[]})");
  auto row = *db::setup::create_setup(conn, r);
  // Moves the clock by one minute, so an update that stamped the row again would be noticed.
  clock.advance(60000);
  SaveUsersModelRequestPayload only;
  only.description = "new";
  auto updated = db::setup::update_setup(conn, row.id, 5, only);
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->description, "new");
  EXPECT_EQ((*updated)->public_, false);
  EXPECT_EQ((*updated)->name, "A");
  EXPECT_EQ((*updated)->setup, row.setup);
  EXPECT_EQ((*updated)->timestamp, row.timestamp);
  EXPECT_EQ(text("SELECT setup FROM setup"), R"({"devices":[]})");
}

// A saved document read in pieces from its row: what it finds of each kind of value, and
// every later piece refused once the row has been written through any connection.
TEST_F(ModelStore, AStoredDocumentIsReadInPiecesUntilItsRowIsWritten) {
  auto r = req(5, "A");
  r.setup = *kit::parse_json(R"({"devices":[1,2,3]})");
  const auto row = *db::setup::create_setup(conn, r);
  struct Case {
    const char* column;
    db::Found found;
  } cases[] = {{"setup", db::Found::Text}, {"sandbox_data", db::Found::Null}, {"user_id", db::Found::Other}};
  // A column with JSON text is Text, an unset one is Null, and an integer such as user_id is
  // Other; none of these is an error.
  for (const auto& c : cases) {
    db::StoredText text;
    auto found = db::find_text(conn, "setup", c.column, row.id, text);
    ASSERT_TRUE(found) << c.column << ": " << kit::debug(found.error());
    EXPECT_EQ(*found, c.found) << c.column;
  }
  db::StoredText text;
  ASSERT_EQ(db::find_text(conn, "setup", "setup", row.id, text), db::Found::Text);
  // The document {"devices":[1,2,3]} is stored as 19 bytes, so pieces of 8 start at offsets 0, 8
  // and 16.
  ASSERT_EQ(text.size, 19u);
  std::string piece(8, '\0');
  ASSERT_TRUE(db::read_text(conn, text, 0, std::span(piece)));
  EXPECT_EQ(piece, R"({"device)");
  // Only 3 bytes remain from offset 16. A read that cannot fill the whole span fails instead of
  // returning a short piece.
  EXPECT_FALSE(db::read_text(conn, text, 16, std::span(piece))) << "past the end";
  SaveUsersModelRequestPayload change;
  change.description = "changed";
  // The write goes through another connection, so the handle cannot rely on changes made by its
  // own.
  auto second = connect();
  ASSERT_TRUE(db::setup::update_setup(second, row.id, 5, change));
  // Only the description changed, yet the handle to the setup column is stale: writing the row
  // counts, not whether this text differs.
  EXPECT_FALSE(db::unchanged(text));
  EXPECT_FALSE(db::read_text(conn, text, 8, std::span(piece))) << "the row was written since";
  // A new lookup makes reading possible again, and offset 8 continues where the first piece ended.
  db::StoredText again;
  ASSERT_EQ(db::find_text(conn, "setup", "setup", row.id, again), db::Found::Text);
  EXPECT_TRUE(db::read_text(conn, again, 8, std::span(piece)));
  EXPECT_EQ(piece, R"(s":[1,2,)");
}

// An attempt on another user's row gives an empty inner optional, the same as a row that does not
// exist, and not an error. Names count per owner: "A" exists for user 6 but not for user 5.
TEST_F(ModelStore, OwnerChecks) {
  auto six = *db::setup::create_setup(conn, req(6, "A"));
  EXPECT_FALSE(*db::setup::setup_exists(conn, std::string("A"), 5));
  EXPECT_TRUE(*db::setup::setup_exists(conn, std::string("A"), 6));
  EXPECT_FALSE(*db::setup::setup_exists(conn, std::nullopt, 6));
  EXPECT_FALSE(*db::setup::update_setup_by_name(conn, "A", 5, req(5, "B"))) << "forced save of another's name";
  EXPECT_FALSE(*db::setup::update_setup(conn, six.id, 5, req(5, "B"))) << "update of another's row";
  // Compares the whole row, so neither refused update can have changed a single field.
  EXPECT_EQ(**db::setup::get_setup_by_id(conn, six.id), six);

  auto recipe = *db::recipe::create_recipe(conn, req(6, "R"));
  EXPECT_FALSE(*db::recipe::update_recipe(conn, recipe.id, 5, req(5, "X")));
  EXPECT_EQ(text("SELECT name FROM recipe"), "R");
  EXPECT_FALSE(*db::setup::get_setup_by_id(conn, 999)) << "unknown id is no error";
}

TEST_F(ModelStore, BatchDeleteAndDownloadOnlyTheOwnersRows) {
  auto one = *db::setup::create_setup(conn, req(5, "1"));
  auto two = *db::setup::create_setup(conn, req(6, "2"));
  // One own id, one of another user and one unknown. The last two are skipped silently, and the
  // delete returns 1, the number of rows really removed.
  const std::int32_t ids[] = {one.id, two.id, 999};
  auto mine = db::setup::get_setups_by_ids(conn, 5, ids);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().id, one.id);
  EXPECT_EQ(*db::setup::delete_user_setups(conn, 5, ids), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM setup"), 1);
  EXPECT_EQ(scalar("SELECT id FROM setup"), two.id);
}

// A recipe is readable by its owner, or by others if it is public. Someone else's private recipe
// and an unknown id are both refused.
TEST_F(ModelStore, Visibility) {
  auto own_private = *db::recipe::create_recipe(conn, req(5, "mine"));
  auto other_public = *db::recipe::create_recipe(conn, req(6, "theirs", true));
  auto other_private = *db::recipe::create_recipe(conn, req(6, "hidden"));
  EXPECT_TRUE(db::recipe::get_user_recipe_if_allowed(conn, own_private.id, 5));
  EXPECT_TRUE(db::recipe::get_user_recipe_if_allowed(conn, other_public.id, 5));
  EXPECT_FALSE(db::recipe::get_user_recipe_if_allowed(conn, other_private.id, 5));
  EXPECT_FALSE(db::recipe::get_user_recipe_if_allowed(conn, 999, 5));
  auto layout = *db::layout::create_layout(conn, req(6, "L"));
  EXPECT_FALSE(*db::layout::update_layout(conn, layout.id, 5, req(5, "M")));
}

TEST_F(ModelStore, UploadedRecipeKeepsNoLayoutAndItsOwnTimestamp) {
  auto file = kt_entity::recipe::from_json(
      R"j({"id":77,"name":"up","code":"print(1)","layout":{"a":1},"timestamp":"2001-01-01T00:00:00Z","user_id":6})j");
  ASSERT_TRUE(file);
  // The owner is taken from the model, so the caller must overwrite the user_id that came with the
  // file.
  file->user_id = 5;
  auto row = db::recipe::create_recipe_from_model(conn, *file);
  ASSERT_TRUE(row) << kit::debug(row.error());
  // The file's id, layout and timestamp are all dropped: the row gets a new id, no layout and the
  // current clock time instead of 2001.
  EXPECT_NE(row->id, 77);
  EXPECT_FALSE(row->layout);
  EXPECT_EQ(row->timestamp, kt_entity::DateTime::from_ms(kStart));
  EXPECT_EQ(row->code, "print(1)");
  EXPECT_EQ(row->user_id, 5);
}

TEST_F(ModelStore, SavingForAnUnknownUserIsRefused) {
  EXPECT_FALSE(db::layout::create_layout(conn, req(404, "x"))) << "foreign keys are on";
}

TEST_F(ModelStore, InvalidModelReply) {
  auto r = db::models::invalid_model_response();
  EXPECT_EQ(r.status, 400u);
  // Compared as text, so the key order and the repeated message are part of the reply's fixed
  // form.
  EXPECT_EQ(r.body, R"({"message":"invalid model","error":{"code":7,"message":"invalid model"},"status":"error"})");
}

}  // namespace
}  // namespace kt_app_lib::testing
