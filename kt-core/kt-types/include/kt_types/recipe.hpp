// The recipe run state of one setup: the recipe's code and name, the process running
// it, its status, the measured state of its output files, and the prompt or input the
// recipe is waiting on; with the prompt and input records the recipe process posts.
//
// `UserRecipe` is the shared handle (copies share one record behind a read-write lock).
// Rules:
// - every operation takes the record's lock for its own field accesses only; none holds
//   it while a process is signalled or started, and none takes another lock under it;
// - signals go only to the recorded process, and only while it is still that process:
//   the process's start time is read when its id is recorded and must still match when
//   a signal is sent, so an id the system has since given to another process is never
//   signalled. Ids 0, 1, negative ones (above 2^31 - 1) and this program's own id are
//   never signalled. The same signal also goes to every process of the runs of the
//   owned children (ProcessTable::signal_run), so what a recipe detached from itself
//   stops, continues and dies with it;
// - a child started through `start_child` is owned by the record: it is reaped by
//   `reap_children` (the recipe monitor calls it every pass, a new start calls it first)
//   and, at the latest, killed and reaped when the last handle goes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/system/settings/recipe.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_types/recipe/process.hpp"

namespace kt_types::recipe {

using common::system::settings::recipe::FileInfo;
using common::system::settings::recipe::RecipeFileData;

// Texts are exact and case-sensitive ("comm error" has a space).
enum class RecipeStatus : std::uint8_t {
  CompilationError = 0,
  Fresh = 1,
  Queued = 2,
  Running = 3,
  Paused = 4,
  Estopped = 5,
  CommError = 6,
  Failed = 7,
  Killed = 8,
  Complete = 9,
  Unknown = 10,
};

// Running, paused or estopped.
constexpr bool is_active(RecipeStatus s) {
  return s == RecipeStatus::Running || s == RecipeStatus::Paused || s == RecipeStatus::Estopped;
}

// The kind of answer an input wants. Written as its text; read from any text, where an
// unknown text is "text_input"; a value that is not a text is refused.
enum class InputType : std::uint8_t { Dropdown = 0, TextInput = 1, Buttons = 2, Table = 3, Csv = 4 };

// The two codes the run record carries into its JSON form (always 0 here).
enum class RecipeHost : std::uint8_t { Local = 0, Remote = 1 };
enum class RecipeProcessKind : std::uint8_t { Child = 0, External = 1 };

}  // namespace kt_types::recipe

template <>
struct kit::EnumTraits<kt_types::recipe::RecipeStatus> {
  using E = kt_types::recipe::RecipeStatus;
  static constexpr std::string_view name = "RecipeStatus";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 11> entries{{
      {E::CompilationError, "compilation error"},
      {E::Fresh, "fresh"},
      {E::Queued, "queued"},
      {E::Running, "running"},
      {E::Paused, "paused"},
      {E::Estopped, "estopped"},
      {E::CommError, "comm error"},
      {E::Failed, "failed"},
      {E::Killed, "killed"},
      {E::Complete, "complete"},
      {E::Unknown, "unknown"},
  }};
  static constexpr std::array<std::string_view, 11> debug_names{
      "CompilationError", "Fresh", "Queued", "Running", "Paused", "Estopped",
      "CommError",        "Failed", "Killed", "Complete", "Unknown"};
};
template <>
struct kit::EnumTraits<kt_types::recipe::InputType> {
  using E = kt_types::recipe::InputType;
  static constexpr std::string_view name = "InputType";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 5> entries{{{E::Dropdown, "dropdown"},
                                                        {E::TextInput, "text_input"},
                                                        {E::Buttons, "buttons"},
                                                        {E::Table, "table"},
                                                        {E::Csv, "csv"}}};
  static constexpr std::array<std::string_view, 5> debug_names{"Dropdown", "TextInput", "Buttons", "Table", "Csv"};
};
template <>
struct kit::EnumTraits<kt_types::recipe::RecipeHost> {
  using E = kt_types::recipe::RecipeHost;
  static constexpr std::string_view name = "RecipeHost";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Local, "Local"}, {E::Remote, "Remote"}}};
};
template <>
struct kit::EnumTraits<kt_types::recipe::RecipeProcessKind> {
  using E = kt_types::recipe::RecipeProcessKind;
  static constexpr std::string_view name = "RecipeProcessKind";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Child, "Child"}, {E::External, "External"}}};
};
// Any text reads: an unknown one is "text_input".
template <>
struct kit::Codec<kt_types::recipe::InputType> {
  static Status read(const Value& v, kt_types::recipe::InputType& out);
  static Value write(kt_types::recipe::InputType t) { return Value(enum_name(t)); }
  static void debug(std::string& out, kt_types::recipe::InputType t);
};

namespace kt_types::recipe {

// The status of a text, exactly as written; none for any other text.
std::optional<RecipeStatus> status_from_text(std::string_view text);
inline std::string_view to_text(RecipeStatus s) { return kit::enum_name(s); }

// A message the user acknowledges. JSON {"message", "timeout_s", "start_time",
// "pause_recipe"}; "message" and "start_time" required.
struct Prompt {
  std::string message;
  std::optional<std::uint32_t> timeout_s;  // chosen by the recipe, returned unchanged
  std::int64_t start_time = 0;
  std::optional<bool> pause_recipe;  // continue the process once answered

  friend bool operator==(const Prompt&, const Prompt&) = default;
  static constexpr auto kit_record() {
    return kit::record("Prompt", kit::field("message", &Prompt::message), kit::field("timeout_s", &Prompt::timeout_s),
                       kit::field("start_time", &Prompt::start_time),
                       kit::field("pause_recipe", &Prompt::pause_recipe));
  }
};

// A question whose answer is a value. JSON in field order; "timeout_s",
// "pause_recipe" and "value" optional (null reads as absent), the rest required.
struct Input {
  std::string message;
  std::optional<std::uint32_t> timeout_s;
  std::int64_t start_time = 0;
  std::optional<bool> pause_recipe;
  InputType input_type = InputType::TextInput;
  std::vector<kit::Value> options;
  std::vector<kit::Value> rows;
  std::string dtype;
  std::optional<kit::Value> value;  // the answer; never checked against the rest

  // Stores any value as the answer.
  void set_value(kit::Value v) { value = std::move(v); }

  friend bool operator==(const Input&, const Input&) = default;
  static constexpr auto kit_record() {
    return kit::record("Input", kit::field("message", &Input::message), kit::field("timeout_s", &Input::timeout_s),
                       kit::field("start_time", &Input::start_time), kit::field("pause_recipe", &Input::pause_recipe),
                       kit::field("input_type", &Input::input_type), kit::field("options", &Input::options),
                       kit::field("rows", &Input::rows), kit::field("dtype", &Input::dtype),
                       kit::field("value", &Input::value));
  }
};

// Payload of the recipe process's "set_recipe_prompt".
struct SetRecipePromptMessage {
  Prompt prompt;
  friend bool operator==(const SetRecipePromptMessage&, const SetRecipePromptMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("SetRecipePromptMessage", kit::field("prompt", &SetRecipePromptMessage::prompt));
  }
};

// Payload of the recipe process's "set_recipe_input".
struct SetRecipeInputMessage {
  Input input;
  friend bool operator==(const SetRecipeInputMessage&, const SetRecipeInputMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("SetRecipeInputMessage", kit::field("input", &SetRecipeInputMessage::input));
  }
};

// The run record; JSON in field order (the "recipe" of a user's setup reply).
struct Recipe {
  RecipeStatus status = RecipeStatus::Fresh;
  std::optional<Prompt> prompt;
  std::optional<Input> input;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::optional<std::int64_t> last_ping;
  std::optional<std::uint32_t> pid;
  RecipeHost host = RecipeHost::Local;
  RecipeProcessKind process_kind = RecipeProcessKind::Child;
  std::optional<std::string> code;  // Python source
  std::optional<std::string> name;
  RecipeFileData file_data;

  friend bool operator==(const Recipe&, const Recipe&) = default;
  static constexpr auto kit_record() {
    return kit::record("Recipe", kit::field("status", &Recipe::status), kit::field("prompt", &Recipe::prompt),
                       kit::field("input", &Recipe::input), kit::field("started_at", &Recipe::started_at),
                       kit::field("finished_at", &Recipe::finished_at), kit::field("last_ping", &Recipe::last_ping),
                       kit::field("pid", &Recipe::pid), kit::field("host", &Recipe::host),
                       kit::field("process_kind", &Recipe::process_kind), kit::field("code", &Recipe::code),
                       kit::field("name", &Recipe::name), kit::field("file_data", &Recipe::file_data));
  }
};

enum class RecordedProcess : std::uint8_t {
  None,     // no process id recorded
  Gone,     // not found, a zombie, dead, or the id now belongs to another process
  Running,  // alive and not stopped
  Stopped,  // alive and stopped (paused or e-stopped)
};

// What the recipe monitor reads of a record before it looks at the recorded process: the
// status, the run (a number that changes whenever a process is recorded) and whether the
// end of that run has been reported.
struct RunMark {
  RecipeStatus status = RecipeStatus::Fresh;
  std::uint64_t run = 0;
  bool end_reported = false;
};

// Starts a child process and gives its id (a seam for the command builder's output).
using SpawnFn = std::function<std::expected<std::int32_t, std::error_code>()>;

class UserRecipe {
 public:
  // A fresh record; signals and reaping go through `processes`, which must outlive it.
  explicit UserRecipe(ProcessTable& processes = linux_process_table());

  // The live-stream view {"status", "prompt", "input", "data"}, built under the read
  // lock as a generic JSON value: written as such (Value::dump, as the live stream
  // does) its keys come out sorted at every level, prompt and input included.
  kit::Value to_live() const;
  Recipe to_recipe() const;
  // The status text and whether it is active.
  std::pair<std::string, bool> to_recipe_status_data() const;

  // Records the process that runs the recipe (and its start time, when it exists); a
  // new run begins, whose end is not reported yet.
  void assign_pid(std::uint32_t pid) const;
  std::optional<std::uint32_t> get_pid() const;
  // Whether the status or any file entry differs from the stored ones.
  bool should_update(RecipeStatus status, const RecipeFileData& data) const;
  // Sets the status of an exact status text; false (nothing changed) for any other.
  bool update_status(std::string_view text) const;
  void update_status_and_file_data(RecipeStatus status, RecipeFileData data) const;
  // The status, the run and whether its end was reported, read in one section.
  RunMark run_mark() const;
  // The same, only while the record still holds the status and the run of `mark` (nobody
  // changed the status or recorded another process since it was read); `end_reported`
  // also records that the end of that run has now been reported. Whether it was stored.
  bool update_status_and_file_data_if(const RunMark& mark, RecipeStatus status, RecipeFileData data,
                                      bool end_reported = false) const;
  RecipeStatus get_status() const;
  // Clears the prompt, then (a second section) the input.
  void reset() const;

  // Stop signal, then status "estopped" for an estopped target, else "paused". With no
  // recorded id nothing happens. The id is given back, and the status set, only when the
  // process was found and signalled: a run that has ended keeps the status it ended with
  // (otherwise the monitor would end it a second time).
  std::optional<std::uint32_t> modify_recipe(RecipeStatus target) const;
  std::optional<std::uint32_t> pause_recipe() const { return modify_recipe(RecipeStatus::Paused); }
  std::optional<std::uint32_t> estop_recipe() const { return modify_recipe(RecipeStatus::Estopped); }
  // Continue signal and "running"; same rules.
  std::optional<std::uint32_t> resume_recipe() const;
  // Kill signal and "killed". With a recorded id the status is set whether or not the
  // process was found; the id is given back only when it was. The id stays recorded.
  std::optional<std::uint32_t> kill_recipe() const;

  // What became of the recorded process, for the recipe monitor. Reaps ended children
  // first. A process that now runs under the recorded id but is not the recorded one
  // counts as gone.
  RecordedProcess recorded_process() const;

  // Reaps ended children first, then starts one with `spawn`, owns it and records it as
  // the recipe's process, with the status "queued" in the same section: the new run
  // starts from its own status, not from the one the kill before it left, so the
  // monitor ends it "complete" or "failed" even when the recipe reports nothing itself.
  // A failed start changes nothing. Spawn errors pass through.
  // `spawn` runs under the child table's lock and must not call back into this record.
  std::expected<std::uint32_t, std::error_code> start_child(const SpawnFn& spawn) const;
  // Collects every owned child that has ended; gives how many.
  std::size_t reap_children() const;
  // The owned children not reaped yet (the processes start_child started), oldest first.
  std::vector<std::int32_t> child_pids() const;

  void set_code(std::optional<std::string> code) const;
  std::optional<std::string> get_code() const;
  void set_name(std::optional<std::string> name) const;
  std::optional<std::string> get_name() const;

  // Prompt and input: at most one of each is pending; a new one replaces the old.
  void set_prompt(Prompt prompt) const;
  std::optional<Prompt> get_prompt() const;
  void clear_prompt() const;
  void set_input(Input input) const;
  std::optional<Input> get_input() const;
  // Stores the answer in the pending input; dropped when none is pending.
  void set_input_value(kit::Value value) const;
  // The pending input's answer, if any.
  std::optional<kit::Value> get_input_value() const;
  // Reads the answer and clears the input in one section, so an answer stored between
  // the read and the clear cannot be lost.
  std::optional<kit::Value> take_input_value() const;
  void clear_input() const;

  // Two handles on one record.
  friend bool operator==(const UserRecipe& a, const UserRecipe& b) { return a.inner_ == b.inner_; }

 private:
  struct Inner;
  // Signals the recorded process if it is still the one recorded; whether it was.
  bool signal_recorded(std::uint32_t pid, std::optional<std::uint64_t> stamp, Signal signal) const;
  std::optional<std::uint32_t> signal_and_set(Signal signal, RecipeStatus status, bool set_when_gone) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace kt_types::recipe
