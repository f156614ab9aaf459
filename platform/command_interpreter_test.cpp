/*
 * Runs single command lines through interpret_command and checks what reaches the console it is
 * given. A recording console takes the place of the real one, so no process starts and nothing is
 * printed. Each test builds its console, passes it a line, then compares the recorded text and
 * ping arguments, and in places the returned status.
 */
#include "platform/command_interpreter.h"

#include <gtest/gtest.h>

namespace {

// Records what the commands did instead of doing it.
class RecordingConsole : public platform::CommandConsole {
 public:
  void write_output(std::string_view bytes) override { output += bytes; }
  void write_error(std::string_view bytes) override { error += bytes; }
  int run_ping(const std::vector<std::string>& arguments) override {
    ping_runs.push_back(arguments);
    // Neither echo's 0 nor the unknown command's 1, so a result of 7 can only be ping's own status
    // handed through.
    return 7;
  }

  std::string output;
  std::string error;
  std::vector<std::vector<std::string>> ping_runs;
};

struct EchoCase {
  const char* line;
  const char* shown;
};

TEST(CommandInterpreter, ShowsEchoTextsExactly) {
  const EchoCase cases[] = {
      // The empty-line forms.
      {"echo.", "\n"},
      {"echo ", "\n"},
      {"echo.text", "text\n"},
      // Carets escape the next character and are not shown.
      {"echo ^<1ms", "<1ms\n"},
      {"echo ^^", "^\n"},
      {"echo a^", "a\n"},
      {"echo ^", "\n"},
      // Everything else appears as it is: blanks, tabs, stars, brackets, colons.
      {"echo  1\t^<1ms\t 1ms\t *\t198.18.0.1\t", " 1\t<1ms\t 1ms\t *\t198.18.0.1\t\n"},
      {"echo traceroute to a.example(198.18.0.1):", "traceroute to a.example(198.18.0.1):\n"},
      {"echo * ? $HOME %PATH% `id` $(id) > out | cat & x",
       "* ? $HOME %PATH% `id` $(id) > out | cat & x\n"},
      // The line ends at its first line feed.
      {"echo traceroute to 198.18.0.1:\n\n", "traceroute to 198.18.0.1:\n"},
      {"echo first\necho second", "first\n"},
      // Bytes outside ASCII pass unchanged.
      {"echo \xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.", "\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n"},
  };
  for (const EchoCase& c : cases) {
    // A new console for each case, because the recorded texts are appended to and would carry
    // over.
    RecordingConsole console;
    EXPECT_EQ(platform::interpret_command(c.line, console), 0) << c.line;
    EXPECT_EQ(console.output, c.shown) << c.line;
    EXPECT_EQ(console.error, "") << c.line;
    EXPECT_TRUE(console.ping_runs.empty()) << c.line;
  }
}

TEST(CommandInterpreter, RunsNothingForAnUnknownCommand) {
  // Matching is case-sensitive and needs the blank or dot after echo, so a bare "echo" is unknown.
  // "\necho hidden" is cut at its line feed first, which leaves an empty line.
  for (const char* line : {"", "rm -rf /", "ECHO x", "echo", "echox", "pingx 198.18.0.1",
                           "\necho hidden", "cmd /c echo x"}) {
    RecordingConsole console;
    EXPECT_NE(platform::interpret_command(line, console), 0) << line;
    EXPECT_EQ(console.output, "") << line;
    EXPECT_NE(console.error, "") << line;
    EXPECT_TRUE(console.ping_runs.empty()) << line;
  }
}

TEST(CommandInterpreter, HandsPingItsArgumentsSplitAtBlanks) {
  RecordingConsole console;
  // The cut at the line feed drops "ping again", hence one run. The double blank and the tab
  // separate words without producing empty ones.
  EXPECT_EQ(platform::interpret_command("ping 198.18.0.1 -l 5  -n\t5\nping again", console), 7);
  ASSERT_EQ(console.ping_runs.size(), 1u);
  EXPECT_EQ(console.ping_runs[0], (std::vector<std::string>{"198.18.0.1", "-l", "5", "-n", "5"}));
  EXPECT_EQ(console.output, "");

  RecordingConsole bare;
  platform::interpret_command("ping", bare);
  ASSERT_EQ(bare.ping_runs.size(), 1u);
  EXPECT_TRUE(bare.ping_runs[0].empty());
}

TEST(CommandInterpreter, LeavesShellCharactersInPingArgumentsAlone) {
  RecordingConsole console;
  platform::interpret_command("ping 198.18.0.1;id -l $(id) -n *", console);
  ASSERT_EQ(console.ping_runs.size(), 1u);
  EXPECT_EQ(console.ping_runs[0],
            (std::vector<std::string>{"198.18.0.1;id", "-l", "$(id)", "-n", "*"}));
}

}  // namespace
