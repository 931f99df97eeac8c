#include "kt_util/network/rpi.hpp"

#include <algorithm>

#include "common/system/fs.hpp"
#include "common/text/utf8.hpp"
#include "kit/log.hpp"

namespace kt_util::network::rpi {
namespace {

constexpr std::string_view kTarget = "kt_util::network::rpi";
constexpr std::string_view kSudo = "/usr/bin/sudo";
constexpr std::size_t kMaxSsidBytes = 32;
constexpr std::size_t kMinPassphraseBytes = 8;
constexpr std::size_t kMaxPassphraseBytes = 63;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lines end at a line feed; a carriage return before it is dropped; the text after the
// last line feed is a line when it is not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Interface names come from our own callers or from ifconfig's output, never from a
// client; this still keeps an odd name from being read as an option by the tools.
bool plausible_interface(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return is_control(static_cast<unsigned char>(c)) || c == ' ' || c == '/';
  });
}

std::string status_text(const CommandOutput& out) {
  if (out.term_signal != 0) return "ended by signal " + std::to_string(out.term_signal);
  return "exited with status " + std::to_string(out.exit_code);
}

// A short, single-line excerpt of a tool's message, with the secret blanked out should the
// tool ever echo it.
std::string excerpt(std::string_view text, std::string_view secret) {
  std::string line(common::text::trim_whitespace(text.substr(0, text.find('\n'))));
  if (!secret.empty())
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 8))
      line.replace(at, secret.size(), "XXXXXXXX");
  if (line.size() > 200) line.resize(200);
  return common::text::utf8_lossy(line);
}

Error passphrase_error(std::string why) { return Error(kit::Case<"Passphrase", std::string>{std::move(why)}); }

// Replaces `target` by `content` so that a reader sees the old file or the new one,
// never a mixture, and a crash leaves one of them on disk.
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view content) {
  auto replaced = common::fs::replace_file_steps(target, content, 0600);
  if (replaced) return {};
  const std::string text = target.string() + ": " + replaced.error().error.to_string();
  if (replaced.error().step == common::fs::ReplaceFileError::Step::Create)
    return std::unexpected(Error(kit::Case<"CreateFile", std::string>{"Failed to create file: " + text}));
  return std::unexpected(Error(kit::Case<"WriteFile", std::string>{"Failed to write to file: " + text}));
}

}  // namespace

std::string Error::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, kit::Case<"InvalidSsid", std::string>>) return "invalid SSID: " + c.value;
        else if constexpr (std::is_same_v<C, kit::Case<"InvalidPassphrase", std::string>>)
          return "invalid passphrase: " + c.value;
        else if constexpr (std::is_same_v<C, kit::Case<"Command", CommandError>>) return c.value.to_string();
        else if constexpr (std::is_same_v<C, kit::Case<"Passphrase", std::string>>)
          return "wpa_passphrase failed: " + c.value;
        else if constexpr (std::is_same_v<C, kit::Case<"CreateFile", std::string>> ||
                           std::is_same_v<C, kit::Case<"WriteFile", std::string>>)
          return c.value;
        else return "wpa_cli reconfigure failed: " + c.value;
      },
      as_variant());
}

std::expected<void, Error> check_ssid(std::string_view ssid) {
  auto refuse = [](std::string why) {
    return std::unexpected(Error(kit::Case<"InvalidSsid", std::string>{std::move(why)}));
  };
  if (ssid.empty()) return refuse("it is empty");
  if (ssid.size() > kMaxSsidBytes) return refuse("it is longer than 32 bytes");
  for (const char c : ssid) {
    if (is_control(static_cast<unsigned char>(c))) return refuse("it holds a control character");
    if (c == '"') return refuse("it holds a double quote");
  }
  return {};
}

std::expected<void, Error> check_passphrase(std::string_view passphrase) {
  auto refuse = [](std::string why) {
    return std::unexpected(Error(kit::Case<"InvalidPassphrase", std::string>{std::move(why)}));
  };
  if (passphrase.size() < kMinPassphraseBytes || passphrase.size() > kMaxPassphraseBytes)
    return refuse("it must be 8 to 63 characters");
  for (const char c : passphrase)
    if (is_control(static_cast<unsigned char>(c))) return refuse("it holds a control character");
  return {};
}

std::vector<std::string> parse_scan_output(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : lines_of(output)) {
    if (!common::text::valid_utf8(line) || line.find("SSID") == std::string_view::npos) continue;
    while (line.starts_with("\tSSID:")) line.remove_prefix(6);
    // iw puts a space after "SSID:", so white space goes first too: a quoted name loses
    // both of its quotes.
    line = common::text::trim_whitespace(line);
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    line = common::text::trim_whitespace(line);
    // Empty: a hidden network. "SSID List": a capability line, not a network.
    if (line.empty() || line.find("SSID List") != std::string_view::npos) continue;
    names.emplace_back(line);
  }
  return names;
}

std::optional<std::string> parse_iwgetid_output(std::string_view output) {
  static constexpr std::string_view kMarker = "ESSID:\"";
  const auto first = output.find(kMarker);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(first + kMarker.size());
  if (rest.find(kMarker) != std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, rest.find('"')));
}

std::map<std::string, AdapterInfo> parse_ifconfig_output(std::string_view output) {
  const std::string text = common::text::utf8_lossy(output);
  std::map<std::string, AdapterInfo> table;
  AdapterInfo* current = nullptr;
  for (const std::string_view line : lines_of(text)) {
    if (line.find(':') != std::string_view::npos && line.find("flags=") != std::string_view::npos) {
      const std::string name(common::text::trim_whitespace(line.substr(0, line.find(':'))));
      current = &(table[name] = AdapterInfo{});
      continue;
    }
    if (current == nullptr) continue;
    const auto words = words_of(line);
    if (words.size() < 2) continue;
    std::string_view key = words[0];
    while (key.ends_with(':')) key.remove_suffix(1);
    if (key == "inet") current->ip = std::string(words[1]);
    else if (key == "ether") current->mac = std::string(words[1]);
  }
  return table;
}

std::expected<std::string, Error> supplicant_config(std::string_view wpa_passphrase_output) {
  const std::string text = common::text::utf8_lossy(wpa_passphrase_output);
  std::string block;
  int blocks = 0;
  bool inside = false;
  bool has_psk = false;
  for (const std::string_view line : lines_of(common::text::trim_whitespace(text))) {
    const std::string_view bare = common::text::trim_whitespace(line);
    if (!inside) {
      // Outside the block the tool prints at most comments ("# reading passphrase from
      // stdin" on older versions); anything else is a message, not a configuration.
      if (bare.empty() || bare.starts_with('#')) continue;
      if (bare != "network={") return std::unexpected(passphrase_error("its output is not a network block"));
      if (++blocks > 1) return std::unexpected(passphrase_error("it printed more than one network block"));
      inside = true;
      block += line;
      continue;
    }
    // The tool repeats the passphrase in plain text as a comment; it never reaches disk.
    if (bare.starts_with("#psk=")) continue;
    if (bare.starts_with("psk=")) has_psk = true;
    block += '\n';
    block += line;
    if (bare == "}") inside = false;
  }
  if (blocks == 0) return std::unexpected(passphrase_error("it printed no network block"));
  if (inside) return std::unexpected(passphrase_error("its network block is not closed"));
  if (!has_psk) return std::unexpected(passphrase_error("its network block has no key"));
  return std::string(kSupplicantHeader) + block;
}

std::vector<std::string> find_available_networks(CommandRunner& runner, std::string_view interface) {
  if (!plausible_interface(interface)) return {};
  auto out = runner.run(CommandRequest({std::string(kSudo), "/sbin/iw", "dev", std::string(interface), "scan"}));
  if (!out) return {};
  if (!out->success())
    kit::log::debug(kTarget, "scan of {} {}: {}", interface, status_text(*out), excerpt(out->stderr_text, {}));
  return parse_scan_output(out->stdout_text);
}

std::optional<std::string> get_essid(CommandRunner& runner, std::string_view interface) {
  if (!plausible_interface(interface)) return std::nullopt;
  auto out = runner.run(CommandRequest({"/sbin/iwgetid", std::string(interface)}));
  if (!out || !common::text::valid_utf8(out->stdout_text)) return std::nullopt;
  return parse_iwgetid_output(out->stdout_text);
}

std::expected<void, Error> connect_to_network(CommandRunner& runner, std::string_view ssid,
                                              std::string_view passphrase,
                                              const std::filesystem::path& config_path) {
  if (auto ok = check_ssid(ssid); !ok) return ok;
  if (auto ok = check_passphrase(passphrase); !ok) return ok;

  // With the SSID alone on its command line, wpa_passphrase reads the passphrase from its
  // first input line; the command line is world-readable through /proc.
  auto derived = runner.run(
      CommandRequest({std::string(kSudo), "wpa_passphrase", std::string(ssid)}, std::string(passphrase) + "\n"));
  if (!derived) return std::unexpected(Error(std::move(derived.error())));
  if (!derived->success()) {
    // wpa_passphrase reports refusals on standard output, sudo on standard error; neither
    // holds the key when the tool failed.
    std::string why = status_text(*derived);
    for (const std::string& stream : {derived->stdout_text, derived->stderr_text}) {
      if (stream.find("psk=") != std::string::npos) continue;
      if (const std::string line = excerpt(stream, passphrase); !line.empty()) why += ": " + line;
    }
    return std::unexpected(passphrase_error(std::move(why)));
  }
  auto content = supplicant_config(derived->stdout_text);
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto written = replace_file(config_path, *content); !written) return written;
  kit::log::info(kTarget, "Wi-Fi configuration for {} written to {}", ssid, config_path.string());

  auto reload = runner.run(
      CommandRequest({std::string(kSudo), "/sbin/wpa_cli", "-i", std::string(kJoinInterface), "reconfigure"}));
  if (!reload) return std::unexpected(Error(std::move(reload.error())));
  // wpa_cli answers "FAIL" when the supplicant refuses, and exits non-zero when it cannot
  // reach it; either way the network is not joined, which the caller must hear.
  if (!reload->success())
    return std::unexpected(Error(kit::Case<"Reconfigure", std::string>{
        status_text(*reload) + ": " + excerpt(reload->stdout_text + reload->stderr_text, {})}));
  if (common::text::trim_whitespace(reload->stdout_text) == "FAIL")
    return std::unexpected(Error(kit::Case<"Reconfigure", std::string>{"the supplicant answered FAIL"}));
  return {};
}

std::expected<std::map<std::string, AdapterInfo>, Error> adapter_info(CommandRunner& runner) {
  auto out = runner.run(CommandRequest({"/sbin/ifconfig"}));
  if (!out) return std::unexpected(Error(std::move(out.error())));
  auto table = parse_ifconfig_output(out->stdout_text);
  for (auto& [name, info] : table) info.essid = get_essid(runner, name);
  return table;
}

}  // namespace kt_util::network::rpi

void kit::Codec<kt_util::CommandError>::debug(std::string& out, const kt_util::CommandError& e) {
  static constexpr std::string_view kKinds[] = {"Disabled", "Spawn", "Io", "TimedOut"};
  out += "CommandError { kind: ";
  out += kKinds[static_cast<std::size_t>(e.kind)];
  out += ", program: ";
  kit::debug_string(out, e.program);
  out += ", code: ";
  out += std::to_string(e.code.value());
  out += " }";
}
