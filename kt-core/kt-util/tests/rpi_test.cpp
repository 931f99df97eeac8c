/*
 * Checks the Wi-Fi helpers: listing networks, reading the current network name, reading the
 * adapter table and joining a network. The parsers are fed literal tool output; the functions
 * above them get a FakeCommandRunner, which hands out queued replies in call order and records
 * each argv and standard input. Replies and failures must therefore be queued in the order the
 * code under test makes its calls. The joining tests also work on real files in a temporary
 * directory, and check content, permissions and leftovers there.
 */
#include "kt_util/network/rpi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/serde.hpp"
#include "kit/testing/temp_dir.hpp"
#include "kt_util/fake_command_runner.hpp"

namespace kt_util::network::rpi {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The key in the canned tool output; finding it in a configuration file shows that the new block
// was written.
const std::string kPsk = "8a5b4d7f0c2e1f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a";

// Has the shape of a wpa_passphrase block, including the commented #psk line with the clear
// passphrase. That line is what the joining code has to drop before it writes the file.
std::string tool_output(const std::string& ssid, const std::string& passphrase) {
  return "network={\n\tssid=\"" + ssid + "\"\n\t#psk=\"" + passphrase + "\"\n\tpsk=" + kPsk + "\n}\n";
}

// A missing file and an empty one both read as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

using kit::testing::TempDir;

// Counts the direct entries of the directory, so a temporary file left next to the configuration
// would make it 2 instead of 1.
std::size_t entries_of(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// ---- scan -----------------------------------------------------------------------------

TEST(KtUtilWifiScan, ParsesNetworkNames) {
  // A mix of regular lines, lines without a usable name and look-alikes such as "* SSID List",
  // which lacks the colon and gives nothing.
  const std::string output =
      "BSS 11:22:33:44:55:66(on wlan1)\n"
      "\tTSF: 1234 usec\n"
      "\tSSID: HomeNet\n"
      "\t\t * SSID List\n"
      "\tSSID: \n"                       // hidden network
      "\tSSID: \"Quoted Net\"\n"
      "\tSSID: HomeNet\r\n"              // seen from a second access point
      "\tSSID:   spaced out  \n"
      "\tSSID: caf\xC3\xA9\n"
      "\tSSID: bad\xFF\n"                // not text: skipped
      "\tSSID:\tSSID: twice\n"
      "\tHESSID: 00:11:22:33:44:55\n"
      "\tsupported rates: 1.0\n"
      "\tSSID: last";
  // Names keep the order of the output and repeats stay, so HomeNet appears twice. Blanks and a
  // carriage return around a name are cut, as are enclosing quotes, and a name that is empty is
  // dropped. The doubled marker gives just "twice", and the last line counts although no line feed
  // ends it.
  EXPECT_EQ(parse_scan_output(output), (Strings{"HomeNet", "Quoted Net", "HomeNet", "spaced out", "caf\xC3\xA9",
                                                "twice", "HESSID: 00:11:22:33:44:55", "last"}));
}

TEST(KtUtilWifiScan, RunsIwWithoutAShell) {
  FakeCommandRunner fake;
  fake.push_output("\tSSID: One\n\tSSID: Two\n", 0);
  EXPECT_EQ(find_available_networks(fake, "wlan1"), (Strings{"One", "Two"}));
  ASSERT_EQ(fake.call_count(), 1u);
  // Comparing argv word by word shows that the interface name is an argument of its own, not part
  // of a command text.
  EXPECT_EQ(fake.calls()[0].argv, (Strings{"/usr/bin/sudo", "/sbin/iw", "dev", "wlan1", "scan"}));

  // The exit status is not used: whatever was printed counts.
  fake.push_output("\tSSID: Partial\n", 240, "command failed: Device or resource busy (-16)\n");
  EXPECT_EQ(find_available_networks(fake, "wlan1"), Strings{"Partial"});
}

TEST(KtUtilWifiScan, FailuresGiveAnEmptyList) {
  FakeCommandRunner fake;
  // Calls are numbered from 1. A runner that fails gives the same result as a scan that finds
  // nothing, so callers cannot tell the two apart.
  fake.fail_on_call(1, CommandError{CommandError::Kind::Disabled, "/usr/bin/sudo", {}});
  EXPECT_TRUE(find_available_networks(fake, "wlan1").empty());
  // These names must be refused before a command is built: "-h" would be read as an option, and
  // the last one has 26 characters where Linux allows 15.
  for (const char* odd : {"", "-h", "wlan 1", "../x", "a-very-long-interface-name"})
    EXPECT_TRUE(find_available_networks(fake, odd).empty()) << odd;
  // Still the one call from the failing scan, so none of the odd names reached the runner.
  EXPECT_EQ(fake.call_count(), 1u);
}

// ---- network name -------------------------------------------------------------------

TEST(KtUtilWifiEssid, ParsesIwgetidOutput) {
  // The name runs from the quote after the marker to the next quote. A backslash does not escape
  // that quote, so the second case ends in one. A missing closing quote is accepted, an empty name
  // differs from no name, and two markers in one output give no name.
  const struct {
    const char* output;
    std::optional<std::string> name;
  } cases[] = {
      {"wlan1     ESSID:\"HomeNet\"\n", "HomeNet"},
      {"wlan1     ESSID:\"Net with \\\"quote\"\n", "Net with \\"},
      {"wlan1     ESSID:\"\"\n", ""},
      {"wlan1     ESSID:\"open-ended", "open-ended"},
      {"", std::nullopt},
      {"wlan1     ESSID:off/any\n", std::nullopt},
      {"ESSID:\"a\" ESSID:\"b\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iwgetid_output(c.output), c.name) << c.output;
}

TEST(KtUtilWifiEssid, RunsIwgetidWithoutAShell) {
  FakeCommandRunner fake;
  fake.push_output("wlan0     ESSID:\"Lab\"\n");
  // The byte FF never occurs in UTF-8, so this reply cannot become a name.
  fake.push_output("wlan0     ESSID:\"\xFF\"\n");
  // Set for the third call because the two queued replies serve the first two.
  fake.fail_on_call(3, CommandError{CommandError::Kind::Spawn, "/sbin/iwgetid", {}});
  EXPECT_EQ(get_essid(fake, "wlan0"), "Lab");
  EXPECT_EQ(get_essid(fake, "wlan0"), std::nullopt);  // not UTF-8
  EXPECT_EQ(get_essid(fake, "wlan0"), std::nullopt);  // cannot run
  EXPECT_EQ(get_essid(fake, "-v"), std::nullopt);     // never run
  ASSERT_EQ(fake.call_count(), 3u);
  EXPECT_EQ(fake.calls()[0].argv, (Strings{"/sbin/iwgetid", "wlan0"}));
}

// ---- adapters -------------------------------------------------------------------------

const char* const kIfconfig =
    "        inet 9.9.9.9  netmask 255.0.0.0\n"  // before any interface: ignored
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 192.168.1.20  netmask 255.255.255.0  broadcast 192.168.1.255\n"
    "        inet6 fe80::ba27:ebff:fe12:3456  prefixlen 64  scopeid 0x20<link>\n"
    "        ether b8:27:eb:12:34:56  txqueuelen 1000  (Ethernet)\n"
    "\n"
    "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
    "        inet 127.0.0.1  netmask 255.0.0.0\n"
    "        loop  txqueuelen 1000  (Local Loopback)\n"
    "\n"
    "old0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet addr:10.0.0.5  Bcast:10.0.0.255  Mask:255.255.255.0\n"
    "        ether: 00:11:22:33:44:55\n"
    "\n"
    "wlan1: flags=4099<UP,BROADCAST,MULTICAST>  mtu 1500\n"
    "        ether dc:a6:32:00:00:01  txqueuelen 1000  (Ethernet)\n"
    "        ether dc:a6:32:00:00:02\n";

TEST(KtUtilWifiAdapters, ParsesIfconfigOutput) {
  const auto table = parse_ifconfig_output(kIfconfig);
  // An indented line belongs to the latest header above it. The inet6 line leaves the IPv4 address
  // of eth0 alone, the word after inet is taken as it stands for old0, and "ether:" with a colon
  // is read like "ether". The later of two ether lines wins, so wlan1 ends in 02. The network name
  // is unset throughout, as ifconfig does not print it.
  const std::map<std::string, AdapterInfo> expected{
      {"eth0", {"b8:27:eb:12:34:56", "192.168.1.20", std::nullopt}},
      {"lo", {std::nullopt, "127.0.0.1", std::nullopt}},
      {"old0", {"00:11:22:33:44:55", "addr:10.0.0.5", std::nullopt}},
      {"wlan1", {"dc:a6:32:00:00:02", std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(table, expected);

  // A repeated interface starts over.
  const auto again = parse_ifconfig_output("a: flags=1\n inet 1.1.1.1\na: flags=1\n ether x\n");
  EXPECT_EQ(again, (std::map<std::string, AdapterInfo>{{"a", {"x", std::nullopt, std::nullopt}}}));
}

TEST(KtUtilWifiAdapters, AddsEachAdaptersNetworkName) {
  FakeCommandRunner fake;
  // The first reply is for ifconfig. The other four go to the interfaces in the sorted order of
  // the map: eth0, lo, old0, wlan1. Reordering these lines would give the name to another adapter.
  fake.push_output(kIfconfig);
  fake.push_output("eth0      ESSID:off/any\n");
  fake.push_output("");
  fake.push_output("");
  fake.push_output("wlan1     ESSID:\"HomeNet\"\n");
  const auto table = adapter_info(fake);
  ASSERT_TRUE(table) << table.error().to_string();
  EXPECT_EQ(table->at("wlan1").essid, "HomeNet");
  EXPECT_EQ(table->at("eth0").essid, std::nullopt);

  const auto calls = fake.calls();
  // One ifconfig call and one name lookup for each of the four interfaces, including those that
  // have no network name.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].argv, Strings{"/sbin/ifconfig"});
  EXPECT_EQ(calls[4].argv, (Strings{"/sbin/iwgetid", "wlan1"}));

  // An unset field is written as null and keeps its place in the object.
  EXPECT_EQ(kit::to_json(table->at("wlan1")), R"({"mac":"dc:a6:32:00:00:02","ip":null,"essid":"HomeNet"})");
}

TEST(KtUtilWifiAdapters, IfconfigThatCannotRunIsAnError) {
  FakeCommandRunner fake;
  const CommandError error{CommandError::Kind::Spawn, "/sbin/ifconfig",
                           std::make_error_code(std::errc::no_such_file_or_directory)};
  fake.fail_on_call(1, error);
  const auto table = adapter_info(fake);
  ASSERT_FALSE(table);
  // Unlike the scan, which turns a failure into an empty list, this passes the runner's error on
  // unchanged.
  EXPECT_EQ(table.error(), Error(error));
  EXPECT_EQ(table.error().to_string(), "cannot run /sbin/ifconfig: No such file or directory");
}

// ---- joining a network -------------------------------------------------------------

TEST(KtUtilWifiConnect, WritesTheSupplicantFileAndReloads) {
  TempDir dir;
  const fs::path config = dir.path() / "wpa_supplicant-wlan1.conf";
  { std::ofstream(config) << "old content\n"; }
  // Both texts are full of shell syntax, so a command line put together as text would change them
  // or run a part of them.
  const std::string ssid = "Lab $(reboot) `x` 'q' ;|&";
  const std::string passphrase = "pass word \"$HOME\" ;|&";
  FakeCommandRunner fake;
  // The text on standard error comes with exit status 0 and must not be taken for a failure.
  fake.push_output(tool_output(ssid, passphrase), 0, "# reading passphrase from stdin\n");
  fake.push_output("OK\n");

  const auto joined = connect_to_network(fake, ssid, passphrase, config);
  ASSERT_TRUE(joined) << joined.error().to_string();

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The SSID is one argument as given; the passphrase goes in on standard input only.
  EXPECT_EQ(calls[0].argv, (Strings{"/usr/bin/sudo", "wpa_passphrase", ssid}));
  // The passphrase ends with a line feed, as the tool reads it as a line. Given as an argument it
  // would show in the process list.
  EXPECT_EQ(calls[0].stdin_text, passphrase + "\n");
  EXPECT_EQ(calls[1].argv, (Strings{"/usr/bin/sudo", "/sbin/wpa_cli", "-i", "wlan1", "reconfigure"}));
  // The reload command must get no input, so the passphrase goes to the first command only.
  EXPECT_FALSE(calls[1].stdin_text.has_value());

  // A fixed header, an empty line and then the block without its #psk line; nothing follows the
  // closing brace. The old content is replaced, not added to.
  EXPECT_EQ(read_file(config),
            "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\ncountry=US\n\n"
            "network={\n\tssid=\"" + ssid + "\"\n\tpsk=" + kPsk + "\n}");
  EXPECT_EQ(read_file(config).find(passphrase), std::string::npos);
  // Only the owner may read and write, because the file holds the network key. The mask leaves
  // just the permission bits to compare.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_of(dir.path()), 1u) << "a temporary file was left behind";
}

TEST(KtUtilWifiConnect, LongestSsidIsAccepted) {
  TempDir dir;
  // 32 bytes is the upper limit; the table of failures below has the refused case of 33. The
  // passphrase has the smallest accepted length, 8.
  const std::string ssid(32, 's');
  FakeCommandRunner fake;
  // Only the first command has a queued reply. The reload gets the fake's default one, and the
  // join still succeeds.
  fake.push_output(tool_output(ssid, "12345678"));
  ASSERT_TRUE(connect_to_network(fake, ssid, "12345678", dir.path() / "x.conf"));
}

TEST(KtUtilWifiConnect, FailuresLeaveTheOldFile) {
  const CommandError cannot_run{CommandError::Kind::Spawn, "/usr/bin/sudo",
                                std::make_error_code(std::errc::no_such_file_or_directory)};
  const std::string good = tool_output("Lab", "12345678");
  // The rows follow the order of the work: SSID and passphrase checks, then the ways
  // wpa_passphrase can fail, then output that is not exactly one closed block with a key. A
  // CommandOutput row starts with exit status, ending signal, standard output and standard error.
  const struct {
    const char* name;
    std::string ssid = "Lab";
    std::string passphrase = "12345678";
    std::optional<CommandOutput> tool;  // the reply of wpa_passphrase, unless it cannot run
    // 0 when the input is refused before a command runs, 1 when wpa_passphrase was tried. No row
    // reaches 2, as a reload needs a new file first.
    std::size_t calls;
    // The tool's own message is appended from standard error, or from standard output when the
    // former is empty. The passphrase in it is masked: "rejected 12345678" becomes "rejected
    // XXXXXXXX". The killed tool adds no text, since its output here is a block with the secret in
    // it.
    std::string error;
  } cases[] = {
      {"empty SSID", "", "12345678", {}, 0, "invalid SSID: it is empty"},
      {"SSID of 33 bytes", std::string(33, 's'), "12345678", {}, 0, "invalid SSID: it is longer than 32 bytes"},
      {"SSID with a line feed", "Lab\nnetwork={", "12345678", {}, 0, "invalid SSID: it holds a control character"},
      {"SSID with DEL", "Lab\x7f", "12345678", {}, 0, "invalid SSID: it holds a control character"},
      {"SSID with a double quote", "Lab\"", "12345678", {}, 0, "invalid SSID: it holds a double quote"},
      {"short passphrase", "Lab", "1234567", {}, 0, "invalid passphrase: it must be 8 to 63 characters"},
      {"long passphrase", "Lab", std::string(64, 'p'), {}, 0, "invalid passphrase: it must be 8 to 63 characters"},
      {"passphrase with a line feed", "Lab", "12345678\nmore", {}, 0,
       "invalid passphrase: it holds a control character"},
      {"tool cannot run", "Lab", "12345678", {}, 1, "cannot run /usr/bin/sudo: No such file or directory"},
      {"tool refuses", "Lab", "12345678", CommandOutput{1, 0, "Passphrase must be 8..63 characters\n", "", false, false},
       1, "wpa_passphrase failed: exited with status 1: Passphrase must be 8..63 characters"},
      {"sudo refuses", "Lab", "12345678",
       CommandOutput{1, 0, "", "sudo: a terminal is required to read the password\n", false, false}, 1,
       "wpa_passphrase failed: exited with status 1: sudo: a terminal is required to read the password"},
      {"tool echoes the secret", "Lab", "12345678",
       CommandOutput{1, 0, good, "rejected 12345678\n", false, false}, 1,
       "wpa_passphrase failed: exited with status 1: rejected XXXXXXXX"},
      {"tool killed", "Lab", "12345678", CommandOutput{-1, 9, good, "", false, false}, 1,
       "wpa_passphrase failed: ended by signal 9"},
      {"no block", "Lab", "12345678", CommandOutput{0, 0, "something else\n", "", false, false}, 1,
       "wpa_passphrase failed: its output is not a network block"},
      {"empty output", "Lab", "12345678", CommandOutput{}, 1, "wpa_passphrase failed: it printed no network block"},
      {"two blocks", "Lab", "12345678", CommandOutput{0, 0, good + good, "", false, false}, 1,
       "wpa_passphrase failed: it printed more than one network block"},
      {"unclosed block", "Lab", "12345678", CommandOutput{0, 0, "network={\n\tssid=\"Lab\"\n\tpsk=00\n", "", false, false},
       1, "wpa_passphrase failed: its network block is not closed"},
      {"block without key", "Lab", "12345678", CommandOutput{0, 0, "network={\n\tssid=\"Lab\"\n}\n", "", false, false},
       1, "wpa_passphrase failed: its network block has no key"},
      {"text after the block", "Lab", "12345678", CommandOutput{0, 0, good + "oops\n", "", false, false}, 1,
       "wpa_passphrase failed: its output is not a network block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and a new fake for each row, so the counts below belong to that row alone.
    TempDir dir;
    const fs::path config = dir.path() / "wpa_supplicant-wlan1.conf";
    { std::ofstream(config) << "old content\n"; }
    FakeCommandRunner fake;
    // Without a reply the first call is set to fail. The rows refused by the input checks never
    // make that call, which their count of 0 confirms.
    if (c.tool) fake.push_reply(*c.tool);
    else fake.fail_on_call(1, cannot_run);

    const auto joined = connect_to_network(fake, c.ssid, c.passphrase, config);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(), c.error);
    // Holds for the refused passphrases too: the message names the rule that was broken, not the
    // value.
    EXPECT_EQ(joined.error().to_string().find(c.passphrase), std::string::npos) << "the passphrase leaked";
    EXPECT_EQ(fake.call_count(), c.calls);
    EXPECT_EQ(read_file(config), "old content\n");
    EXPECT_EQ(entries_of(dir.path()), 1u);
  }
}

TEST(KtUtilWifiConnect, FileErrors) {
  TempDir dir;
  FakeCommandRunner fake;
  // A default reply serves both joins below, so nothing has to be queued for each.
  fake.set_default_reply(CommandOutput{0, 0, tool_output("Lab", "12345678"), "", false, false});

  // The directory is missing: nothing can be created.
  const fs::path missing = dir.path() / "missing" / "x.conf";
  auto joined = connect_to_network(fake, "Lab", "12345678", missing);
  ASSERT_FALSE(joined);
  // The message names the requested path, not a temporary one.
  EXPECT_EQ(joined.error().to_string(), "Failed to create file: " + missing.string() + ": No such file or directory (os error 2)");
  // The debug form is what reaches a reply (as the cause of a Generic error).
  EXPECT_EQ(kit::debug(joined.error()),
            "CreateFile(\"Failed to create file: " + missing.string() + ": No such file or directory (os error 2)\")");

  // The target is a directory: the rename fails, the temporary file goes away.
  const fs::path occupied = dir.path() / "occupied";
  // A file cannot be renamed over a directory, which makes the last step of the write fail after
  // the new content is already in a temporary file.
  fs::create_directory(occupied);
  joined = connect_to_network(fake, "Lab", "12345678", occupied);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string(), "Failed to write to file: " + occupied.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(kit::debug(joined.error()),
            "WriteFile(\"Failed to write to file: " + occupied.string() + ": Is a directory (os error 21)\")");
  EXPECT_TRUE(fs::is_directory(occupied));
  // Just the occupied directory: neither the temporary file nor the missing folder was left or
  // created.
  EXPECT_EQ(entries_of(dir.path()), 1u);

  // Neither failure asked the supplicant to reload.
  for (const auto& call : fake.calls()) EXPECT_EQ(call.argv[1], "wpa_passphrase");
}

TEST(KtUtilWifiConnect, ReloadFailuresAreReportedAndKeepTheNewFile) {
  // These failures come after the file was replaced. The last row exits with status 0 and fails
  // only by its printed answer, so the status alone cannot decide.
  const struct {
    const char* name;
    std::optional<CommandOutput> reload;  // unset: wpa_cli cannot run
    std::string error;
  } cases[] = {
      {"wpa_cli cannot run", std::nullopt, "cannot run /usr/bin/sudo: Permission denied"},
      {"supplicant unreachable", CommandOutput{255, 0, "Failed to connect to non-global ctrl_ifname: wlan1\n", "", false, false},
       "wpa_cli reconfigure failed: exited with status 255: Failed to connect to non-global ctrl_ifname: wlan1"},
      {"supplicant refuses", CommandOutput{0, 0, "FAIL\n", "", false, false},
       "wpa_cli reconfigure failed: the supplicant answered FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path config = dir.path() / "x.conf";
    FakeCommandRunner fake;
    fake.push_output(tool_output("Lab", "12345678"));
    // Queued second because wpa_passphrase takes the first reply; the failure in the other branch
    // is set on call 2 for the same reason.
    if (c.reload) fake.push_reply(*c.reload);
    else
      fake.fail_on_call(2, CommandError{CommandError::Kind::Spawn, "/usr/bin/sudo",
                                        std::make_error_code(std::errc::permission_denied)});
    const auto joined = connect_to_network(fake, "Lab", "12345678", config);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(), c.error);
    // The join reports an error, yet the new key is in place; a caller must not conclude from an
    // error that the old configuration still stands.
    EXPECT_NE(read_file(config).find("psk=" + kPsk), std::string::npos);
  }
}

TEST(KtUtilWifiErrors, DisplayAndDebugTexts) {
  // The display text of the file errors is the stored text as it is; the debug text adds the case
  // name and quotes. For a command error the display form leaves out the error code, while the
  // debug form shows it: 110 is ETIMEDOUT on Linux.
  const struct {
    Error error;
    std::string display;
    std::string debug;
  } cases[] = {
      {Error(kit::Case<"CreateFile", std::string>{"Failed to create file: /etc/x: Permission denied"}),
       "Failed to create file: /etc/x: Permission denied",
       R"(CreateFile("Failed to create file: /etc/x: Permission denied"))"},
      {Error(kit::Case<"WriteFile", std::string>{"Failed to write to file: /etc/x: No space left on device"}),
       "Failed to write to file: /etc/x: No space left on device",
       R"(WriteFile("Failed to write to file: /etc/x: No space left on device"))"},
      {Error(CommandError{CommandError::Kind::TimedOut, "/usr/bin/sudo", std::make_error_code(std::errc::timed_out)}),
       "/usr/bin/sudo did not finish in time and was killed",
       R"(Command(CommandError { kind: TimedOut, program: "/usr/bin/sudo", code: 110 }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(kit::debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace kt_util::network::rpi
