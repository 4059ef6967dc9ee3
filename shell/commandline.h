// The program's command line, read in one place before anything starts (no
// application object, lock, manager or socket exists yet).
//
// Options are GNU long options (`--port 5000` or `--port=5000`, unambiguous
// abbreviations accepted); the program takes no other arguments. The host
// options are checked here in full, so a bad address never reaches the
// server socket.
#pragma once

#include <string>
#include <vector>

#include "core/hostoptions.h"

// The program's exit statuses.
constexpr int kExitOk = 0;               // closed normally, or another instance runs
constexpr int kExitStartFailed = 1;      // the manager's start-up failed
constexpr int kExitBadCommandLine = 2;   // nothing was started

struct CommandLine {
  enum class Action {
    kRun,      // start the program with these options
    kHelp,     // print HelpText() on standard output, exit 0
    kVersion,  // print VersionText() on standard output, exit 0
    kError,    // print error and the hint on standard error, exit 2
  };
  Action action = Action::kRun;
  HostOptions host;       // --listen, --port, --allow, --idle-timeout
  bool quiet = false;     // --quiet
  bool headless = false;  // --headless
  // kError: what is wrong, one line without the program name or line feed.
  std::string error;
};

// Parses the arguments that follow the program name, in order, as GNU
// programs do: the first of --help, --version or an error ends the parse
// (`--help --bogus` shows the help, `--bogus --help` is an error). A repeated
// --listen or --port takes the last value; each --allow adds to the list.
// REQUIRES: one caller at a time (getopt_long keeps its state in globals).
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Whole texts, each line ending with a line feed.
std::string CommandLineHelpText();
std::string CommandLineVersionText();
// "xelbdevmgrx: <error>" and the hint to --help, two lines.
std::string CommandLineErrorText(const std::string& error);
// For every action but kRun: prints the help or the version on standard
// output, or the error text on standard error; returns the exit status.
int CommandLineAnswer(const CommandLine& line);

// A dotted IPv4 address, four decimal numbers 0 to 255 without leading
// zeros; host byte order. False when malformed.
bool ParseIpv4Address(const std::string& text, uint32_t* address);
// An address or an address block "A.B.C.D/N", N from 0 to 32 without a
// leading zero. Bits of the address beyond the prefix are dropped
// (192.168.7.9/24 is 192.168.7.0/24).
bool ParseIpv4Block(const std::string& text, HostAddressBlock* block);
