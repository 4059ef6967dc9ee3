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

#include "hostlink/hostoptions.h"

// The program's exit statuses.
constexpr int kExitOk = 0;               // closed normally, or another instance runs
constexpr int kExitStartFailed = 1;      // the manager's start-up failed
constexpr int kExitBadCommandLine = 2;   // nothing was started
constexpr int kExitNotRunning = 3;       // status, capture: no bridge runs on the port
// Under a service manager: a start that trying again cannot mend (the port
// served by another instance, the unit's options file missing, the capture
// file not writable); the units list it in RestartPreventExitStatus=.
constexpr int kExitNotRetried = 4;

constexpr uint32_t kMaxCaptureSizeMb = 1048576;  // --capture-size, at most (1 TiB)

struct CommandLine {
  enum class Action {
    kRun,      // start the program with these options
    kHelp,     // print HelpText() on standard output, exit 0
    kVersion,  // print VersionText() on standard output, exit 0
    kError,    // print error and the hint on standard error, exit 2
    kDevices,  // `devices`: list the library's devices (DevicesCommand)
    kStatus,   // `status`: ask the running bridge of host.port, or every one (StatusCommand)
    kCapture,  // `capture FILE`: record the running bridge of host.port (CaptureCommand)
  };
  Action action = Action::kRun;
  HostOptions host;       // --listen, --port, --allow, --idle-timeout
  bool quiet = false;     // --quiet
  bool headless = false;  // --headless
  bool timestamps = false;  // --timestamps
  std::string device;     // --device: the Corvane's name; empty: the first listed
  std::string capturePath;     // --capture, or capture's FILE: a pcap file, "-" for standard output
  uint32_t captureSizeMb = 0;  // --capture-size: rotation bound; 0 = none
  bool json = false;           // status --json
  bool all = false;            // status --all: every bridge of the user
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
// "xelbdevmgrx: <error>; try 'xelbdevmgrx --help'.": one line.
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
// An IPv4 block as above, or an IPv6 address or block "ADDR/N", N from 0 to
// 128 (fd00::/8). A block of IPv4-mapped IPv6 addresses (::ffff:10.0.0.0/104)
// is the IPv4 block it maps (10.0.0.0/8).
bool ParseAddressBlock(const std::string& text, HostAddressBlock* block);
