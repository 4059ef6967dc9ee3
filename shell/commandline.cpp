/*
 * Turns the argument words of a run into a CommandLine, then carries out the ones that ask for an
 * answer instead of a bridge. ParseCommandLine scans the leading options with getopt_long; if the
 * first word after them is status or capture it hands the rest to parseControlCommand, which scans
 * again with a smaller table. The first mistake ends the parse as an action kError with its text,
 * and CommandLineAnswer later prints that text, the help or the version, or runs the command, and
 * gives the exit status. Both scans use getopt's globals, so two parses must not overlap.
 */
#include "commandline.h"

#include <getopt.h>

#include <cstdio>

#include "capturecommand.h"
#include "devicescommand.h"
#include "statuscommand.h"
#include "device/xelblib.h"
#include "framework/gstringutils.h"

namespace {

const char kProgramName[] = "xelbdevmgrx";

// --idle-timeout: at most a day.
constexpr uint32_t kIdleTimeoutMaximumS = 86400;

// Values of the long options: above every character, so that getopt's
// optopt tells a bad short option (a character), a long option given a value
// it does not take (one of these) and an unknown long option (0) apart.
enum OptionId : int {
  // Must stay the smallest value here: unrecognisedText takes an optopt at or above it for a long
  // option. New options go after it.
  kOptHelp = 256,
  kOptVersion,
  kOptListen,
  kOptPort,
  kOptAllow,
  kOptQuiet,
  kOptHeadless,
  kOptDevice,
  kOptCapture,
  kOptCaptureSize,
  kOptIdleTimeout,
  kOptJson,
  kOptTimestamps,
  kOptAll,
};

// With a null flag field getopt_long returns the last field, which the switch then tests. It also
// accepts an unambiguous beginning of a name (--capture-s), so a new name can make an abbreviation
// ambiguous that worked before; a name given in full still matches itself. The zero entry ends
// getopt's search and the loops of optionName and optionsStartingWith.
const struct option kOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {"listen", required_argument, nullptr, kOptListen},
    {"port", required_argument, nullptr, kOptPort},
    {"allow", required_argument, nullptr, kOptAllow},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"headless", no_argument, nullptr, kOptHeadless},
    {"device", required_argument, nullptr, kOptDevice},
    {"capture", required_argument, nullptr, kOptCapture},
    {"capture-size", required_argument, nullptr, kOptCaptureSize},
    {"idle-timeout", required_argument, nullptr, kOptIdleTimeout},
    {"timestamps", no_argument, nullptr, kOptTimestamps},
    {nullptr, 0, nullptr, 0},
};

// The options of the status and capture commands (after the command word).
const struct option kCommandOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"port", required_argument, nullptr, kOptPort},
    {"json", no_argument, nullptr, kOptJson},
    {"all", no_argument, nullptr, kOptAll},
    {nullptr, 0, nullptr, 0},
};

// Gives the full name for messages even when the user abbreviated it. The names --json and --all
// stand in kCommandOptions alone, so the loop over kOptions misses them and the last line supplies
// them; an option added only to that table needs the same. An unknown id gives an empty string.
std::string optionName(int id) {
  for (const struct option* o = kOptions; o->name != nullptr; ++o) {
    if (o->val == id) {
      return std::string("--") + o->name;
    }
  }
  return id == kOptJson ? "--json" : id == kOptAll ? "--all" : std::string();
}

// How many long options start with what follows "--" in argument (up to an
// "=").
int optionsStartingWith(const std::string& argument) {
  // The argument must begin with "--". Without an "=", find gives npos and the length stays huge
  // after the 2 is taken off, which substr cuts to the end of the text. For "--cap=5" the length
  // is 5 - 2 = 3 and the name "cap", which begins both capture and capture-size, so the count is
  // 2.
  const std::string name = argument.substr(2, argument.find('=') - 2);
  int count = 0;
  for (const struct option* o = kOptions; o->name != nullptr; ++o) {
    if (std::string(o->name).compare(0, name.size(), name) == 0) {
      ++count;
    }
  }
  return count;
}

// A decimal number without sign or leading zero (as in an address); false
// when empty, not digits, "0" followed by more digits, or above limit.
bool parseDecimal(const std::string& text, uint32_t limit, uint32_t* value) {
  // A lone "0" passes, since each caller decides for itself whether zero is allowed; "007" does
  // not. On failure *value keeps what it held, which ParseAddressBlock's default prefix and the
  // option fields rely on being written on success alone.
  if (text.size() > 1 && text[0] == '0') {
    return false;
  }
  uint64_t result = 0;
  if (ParseUnsigned(text, limit, &result) != NumberText::kNumber) {
    return false;
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

bool parsePort(const std::string& text, uint16_t* port) {
  uint32_t value = 0;
  // The limit makes the cast to 16 bits lossless. Port 0 is refused here because parseDecimal lets
  // it through.
  if (!parseDecimal(text, 65535, &value) || value == 0) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// Adds every comma-separated block of text; false (with *bad the offending
// element) at the first one that is malformed.
bool parseAllowList(const std::string& text, std::vector<HostAddressBlock>* blocks,
                    std::string* bad) {
  // Each round cuts out the text from start up to the next comma, or up to the end for the last
  // element. After a trailing comma start equals the text's length, which substr allows, so an
  // empty element is handed to ParseAddressBlock like the one in "a,,b".
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string element =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    HostAddressBlock block{};
    if (!ParseAddressBlock(element, &block)) {
      *bad = element;
      return false;
    }
    // Appends, so the lists of several --allow options add up. Blocks taken before a bad element
    // stay in the vector; that does no harm here, as the caller then returns a new CommandLine
    // from failure.
    blocks->push_back(block);
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
  }
}

// Starts from a fresh CommandLine, so nothing parsed before the mistake reaches the caller. That
// is why the cases can parse straight into the fields of line.
CommandLine failure(const std::string& error) {
  CommandLine line;
  line.action = CommandLine::Action::kError;
  line.error = error;
  return line;
}

// What getopt_long reported with '?' (opterr is 0, so it printed nothing).
std::string unrecognisedText(const std::string& argument) {
  // Reads the optopt of the getopt_long call that has just returned, so no other call may come
  // between. For --quiet=1 it holds kOptQuiet.
  if (optopt >= kOptHelp) {
    return "option '" + optionName(optopt) + "' doesn't allow an argument";
  }
  // No short options are defined, so any character after a single dash ends here: "-x" gives
  // "invalid option -- 'x'".
  if (optopt != 0) {
    return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
  }
  // An optopt of 0 covers both an unknown and an ambiguous long name, which getopt does not tell
  // apart, so the matches are counted again. "--h" begins help and headless and is called
  // ambiguous; "--foo" begins none and is called unrecognized. The value after "=" is left out of
  // the message.
  const std::string shown = argument.substr(0, argument.find('='));
  if (argument.compare(0, 2, "--") == 0 && optionsStartingWith(argument) > 1) {
    return "option '" + shown + "' is ambiguous";
  }
  return "unrecognized option '" + shown + "'";
}

// `status [--port N] [--json]` and `capture [--port N] FILE`, from the
// command word at argv[commandIndex] on; line holds what the options before
// it said (--port only: the bridge's own options do not apply).
CommandLine parseControlCommand(CommandLine line, const std::vector<std::string>& copies,
                                std::vector<char*>& argv, int commandIndex,
                                const std::string& runOptionGiven) {
  const std::string command = copies[commandIndex];
  // Checked before the command's own words, so "--quiet status --bogus" complains about --quiet.
  if (!runOptionGiven.empty()) {
    return failure("option '" + runOptionGiven + "' does not apply to " + command);
  }
  // getopt_long goes on from the word after the command, as if it began there.
  const int argc = static_cast<int>(copies.size()) - commandIndex;
  // The command word takes the place of the program name, which getopt skips. With the words
  // xelbdevmgrx, --port, 5000, status, --json the command index is 3, argc is 5 - 3 = 2, and rest
  // holds status and --json. From here optind counts from the command word, so an index into
  // copies needs commandIndex added.
  char** rest = argv.data() + commandIndex;
  optind = 0;
  bool portGiven = false;
  for (;;) {
    const int previous = optind == 0 ? 1 : optind;
    const int id = getopt_long(argc, rest, "+:", kCommandOptions, nullptr);
    if (id == -1) {
      break;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    switch (id) {
      case kOptHelp:
        line.action = CommandLine::Action::kHelp;
        return line;
      case kOptPort:
        // Overwrites a port given before the command word, so the later one wins.
        if (!parsePort(value, &line.host.port)) {
          return failure("invalid port '" + value + "': give a number from 1 to 65535");
        }
        portGiven = true;
        break;
      case kOptAll:
        if (command != "status") {
          return failure("option '--all' applies to status only");
        }
        line.all = true;
        break;
      case kOptJson:
        if (command != "status") {
          return failure("option '--json' applies to status only");
        }
        line.json = true;
        break;
      case ':':
        return failure("option '" + optionName(optopt) + "' requires an argument");
      default: {  // '?'
        const std::string argument =
            previous < argc ? copies[commandIndex + previous] : std::string();
        // Named here with the command because the option may well exist for the bridge's own run,
        // as in "status --quiet", and because unrecognisedText counts matches in kOptions, not in
        // this command's table. The other mistakes, such as --json=1 or -x, leave optopt nonzero
        // and are worded there.
        if (optopt == 0 && argument.compare(0, 2, "--") == 0) {
          return failure("unrecognized option '" + argument.substr(0, argument.find('=')) +
                         "' for " + command);
        }
        return failure(unrecognisedText(argument));
      }
    }
  }
  if (command == "status") {
    if (line.all && portGiven) {
      return failure("options '--all' and '--port' exclude each other");
    }
    // The scan stops at the first word that is not an option, so whatever is left is one word too
    // many.
    if (optind < argc) {
      return failure("unexpected argument '" + std::string(rest[optind]) + "'");
    }
    line.action = CommandLine::Action::kStatus;
    return line;
  }
  // A lone "-" is not an option to getopt, so it ends the scan and is found here as the FILE.
  // After "--", which getopt skips, a file name may begin with a dash.
  if (optind >= argc) {
    return failure("capture needs a FILE (or - for standard output)");
  }
  // Options have to stand before FILE: in "capture out.pcap --port 5000" the scan ended at
  // out.pcap, and --port is reported as unexpected.
  if (optind + 1 < argc) {
    return failure("unexpected argument '" + std::string(rest[optind + 1]) + "'");
  }
  line.capturePath = rest[optind];
  if (line.capturePath.empty()) {
    return failure("invalid capture file '': give a file name, or - for standard output");
  }
  line.action = CommandLine::Action::kCapture;
  return line;
}

}  // namespace

// Writes *address only when the text is an IPv4 address; an IPv6 one is refused although it
// parses.
bool ParseIpv4Address(const std::string& text, uint32_t* address) {
  GIPAddress parsed;
  if (!GIPAddressParse(text, &parsed) || parsed.v6) {
    return false;
  }
  *address = GIPAddressIPv4(parsed);
  return true;
}

bool ParseIpv4Block(const std::string& text, HostAddressBlock* block) {
  HostAddressBlock parsed;
  if (!ParseAddressBlock(text, &parsed) || parsed.network.v6) {
    return false;
  }
  *block = parsed;
  return true;
}

bool ParseAddressBlock(const std::string& text, HostAddressBlock* block) {
  // Without a slash this is npos, and substr(0, npos) below takes the whole text as the address.
  const size_t slash = text.find('/');
  GIPAddress address;
  if (!GIPAddressParse(text.substr(0, slash), &address)) {
    return false;
  }
  const uint32_t width = address.v6 ? 128 : 32;
  uint32_t prefix = width;
  if (slash != std::string::npos && !parseDecimal(text.substr(slash + 1), width, &prefix)) {
    return false;
  }
  // An IPv4 peer reached through a dual-stack socket is matched as IPv4, so
  // a block written in the mapped form (::ffff:10.0.0.0/104) is kept as the
  // IPv4 block it names.
  const GIPAddress unmapped = GIPAddressUnmapped(address);
  // The first 96 bits of a mapped address are its fixed beginning, so they come off the prefix:
  // 104 becomes 8, and 96 to 128 become 0 to 32. A shorter prefix reaches beyond the mapped range
  // and cannot be written as an IPv4 block, so it stays IPv6.
  if (address.v6 && !unmapped.v6 && prefix >= 96) {
    *block = GIPBlockMake(unmapped, static_cast<uint8_t>(prefix - 96));
    return true;
  }
  *block = GIPBlockMake(address, static_cast<uint8_t>(prefix));
  return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  // getopt_long wants a writable argv with the program name first, and may
  // reorder it: it gets copies.
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.push_back(kProgramName);
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  // Holds pointers into the strings of copies, so copies must not grow or change from here until
  // the parse ends. They are taken after the last insert for the same reason.
  std::vector<char*> argv;
  for (std::string& argument : copies) {
    argv.push_back(argument.data());
  }
  // An argv ends with a null pointer by convention; it is not counted in argc, which comes from
  // copies.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  CommandLine line;
  std::string runOptionGiven;  // an option of the bridge's own run, if any
  optind = 0;  // a full restart of getopt's scan, even after an earlier parse
  opterr = 0;  // the messages are ours
  // "+": stop at the first argument that is not an option; ":": a missing
  // value is reported as ':'.
  for (;;) {
    // The index of the word this call is about to read, kept because optind has moved on by the
    // time a mistake is reported. It is 1 for the first call, when optind is still 0 to ask for
    // the restart. Because "+" forbids reordering, the same index finds the word in copies.
    const int previous = optind == 0 ? 1 : optind;
    const int id = getopt_long(argc, argv.data(), "+:", kOptions, nullptr);
    if (id == -1) {
      break;
    }
    // Options without a value leave optarg null, from which a string must not be built. An empty
    // value can therefore also mean "--device=", which the cases for names refuse.
    const std::string value = optarg != nullptr ? optarg : "";
    // Remembered for status and capture, which refuse such options. --port is left out because
    // they take it too, and --help and --version because they end the parse at once; ':' and '?'
    // are not options. If several were given, the last one is named.
    if (id != kOptPort && id != kOptHelp && id != kOptVersion && id != ':' && id != '?') {
      runOptionGiven = optionName(id);
    }
    switch (id) {
      case kOptHelp:
        // Returns without looking at the words that follow: "--help --bogus" shows the help, while
        // "--bogus --help" is an error.
        line.action = CommandLine::Action::kHelp;
        return line;
      case kOptVersion:
        line.action = CommandLine::Action::kVersion;
        return line;
      case kOptListen:
        if (!GIPAddressParse(value, &line.host.listenAddress)) {
          return failure("invalid listen address '" + value +
                         "': give an IPv4 or IPv6 address such as 127.0.0.1 or ::1");
        }
        break;
      case kOptPort:
        if (!parsePort(value, &line.host.port)) {
          return failure("invalid port '" + value + "': give a number from 1 to 65535");
        }
        break;
      case kOptAllow: {
        std::string bad;
        if (!parseAllowList(value, &line.host.allow, &bad)) {
          return failure("invalid address or block '" + bad +
                         "' in --allow: give IPv4 or IPv6 addresses or blocks such as "
                         "192.168.7.0/24 or fd00::/8");
        }
        break;
      }
      case kOptQuiet:
        line.quiet = true;
        break;
      case kOptHeadless:
        line.headless = true;
        break;
      case kOptTimestamps:
        line.timestamps = true;
        break;
      case kOptDevice:
        if (value.empty()) {
          return failure("invalid device name '': give the name of an attached Corvane");
        }
        line.device = value;
        break;
      case kOptCapture:
        if (value.empty()) {
          return failure("invalid capture file '': give a file name, or - for standard output");
        }
        line.capturePath = value;
        break;
      case kOptCaptureSize:
        // Zero is refused because captureSizeMb uses it for "not given", which the check at the
        // end depends on.
        if (!parseDecimal(value, kMaxCaptureSizeMb, &line.captureSizeMb) ||
            line.captureSizeMb == 0) {
          return failure("invalid capture size '" + value + "': give megabytes, 1 to " +
                         std::to_string(kMaxCaptureSizeMb));
        }
        break;
      case kOptIdleTimeout:
        if (!parseDecimal(value, kIdleTimeoutMaximumS, &line.host.idleTimeoutS)) {
          return failure("invalid idle time-out '" + value +
                         "': give a number of seconds from 0 (never) to " +
                         std::to_string(kIdleTimeoutMaximumS));
        }
        break;
      case ':':
        return failure("option '" + optionName(optopt) + "' requires an argument");
      default:  // '?'
        return failure(unrecognisedText(previous < argc ? copies[previous] : std::string()));
    }
  }
  // Only the first word that is not an option can be a command. In "--device status" the word is
  // the value of --device, so no command is found.
  if (optind < argc && (copies[optind] == "status" || copies[optind] == "capture")) {
    return parseControlCommand(line, copies, argv, optind, runOptionGiven);
  }
  // This command takes no options but --help, so its words are compared by hand instead of in
  // another scan: --help must be written in full, and an abbreviation is reported as unrecognized.
  if (optind < argc && copies[optind] == "devices") {
    if (optind + 1 < argc) {
      const std::string& next = copies[optind + 1];
      if (next == "--help") {
        line.action = CommandLine::Action::kHelp;
        return line;
      }
      // A lone "-" is an ordinary word, hence the test of the size; it is reported as an
      // unexpected argument.
      if (next.compare(0, 1, "-") == 0 && next.size() > 1) {
        return failure("unrecognized option '" + next.substr(0, next.find('=')) +
                       "' for devices");
      }
      return failure("unexpected argument '" + next + "'");
    }
    line.action = CommandLine::Action::kDevices;
    return line;
  }
  if (optind < argc) {
    return failure("unexpected argument '" + copies[optind] + "'");
  }
  // Tested after the scan, since the two options may come in either order.
  if (line.captureSizeMb != 0 && line.capturePath.empty()) {
    return failure("option '--capture-size' needs '--capture FILE'");
  }
  return line;
}

// Defaults, limits and exit statuses are written out as text, not taken from the constants the
// parser uses, so a change there has to be repeated here. Beginning with a std::string is what
// lets + join the pieces.
std::string CommandLineHelpText() {
  return std::string("Usage: ") + kProgramName + " [OPTION]...\n" +
         "  or:  " + kProgramName + " devices\n" +
         "  or:  " + kProgramName + " status [--port N | --all] [--json]\n" +
         "  or:  " + kProgramName + " capture [--port N] FILE\n" +
         "Bridge a host program on TCP port 38144 and the Corvane handheld reached\n"
         "through its device library, libxelb.so. With a display it shows a status\n"
         "dialog that hides itself and a tray icon; without one, or with --headless,\n"
         "it runs as a background service. Trace lines go to standard error,\n"
         "hexadecimal dumps of the protocol to standard output.\n"
         "\n"
         "Options:\n"
         "      --listen ADDR     listen on this IPv4 or IPv6 address only (default\n"
         "                        0.0.0.0, every IPv4 address; 127.0.0.1 or ::1 keep\n"
         "                        the bridge off the network; :: is every address of\n"
         "                        both families)\n"
         "      --port N          listen on TCP port N, 1 to 65535 (default 38144);\n"
         "                        one instance runs per user and port\n"
         "      --allow LIST      serve only hosts whose address is in LIST, IPv4 or\n"
         "                        IPv6 addresses or blocks separated by commas, such\n"
         "                        as 127.0.0.1,192.168.7.0/24,fd00::/8 (default: every\n"
         "                        address); an IPv4 host reached through :: matches\n"
         "                        the IPv4 entries; a connection from any other\n"
         "                        address is closed at once; may be given more than\n"
         "                        once\n"
         "      --device NAME     serve the Corvane of this name (default: the first\n"
         "                        one the device library lists); the start fails\n"
         "                        when none of that name is attached\n"
         "      --quiet           print no dumps or notices on standard output; the\n"
         "                        trace lines on standard error stay\n"
         "      --headless        show no dialog and no tray icon, even with a\n"
         "                        display\n"
         "      --timestamps      begin every line on standard error and standard\n"
         "                        output with its local time, ISO 8601 with\n"
         "                        milliseconds (2026-12-16T03:21:07.123+01:00);\n"
         "                        not in the journal, which keeps its own\n"
         "      --capture FILE    record both sides (the host link as TCP, the\n"
         "                        device streams as UDP port 38145) from the start\n"
         "                        into the pcap file FILE, - for standard output\n"
         "                        (which then carries no dumps or notices)\n"
         "      --capture-size MB when FILE reaches MB megabytes, keep it as\n"
         "                        FILE.1 (replacing an older one) and begin FILE\n"
         "                        again (default: no bound)\n"
         "      --idle-timeout SECONDS\n"
         "                        close a host that sends nothing for SECONDS, so\n"
         "                        the next host is served (default 0: never; a\n"
         "                        host that only watches the data sends nothing)\n"
         "      --help            display this help and exit\n"
         "      --version         output version information and exit\n"
         "\n"
         "Commands:\n"
         "  devices               list the devices the device library reports, by\n"
         "                        type and name (the names a host can open), and\n"
         "                        exit; starts nothing else\n"
         "  status [--port N | --all] [--json]\n"
         "                        ask the bridge running for this user on port N\n"
         "                        (default 38144) how it stands: its state\n"
         "                        (starting, serving, failed, stopping), the host,\n"
         "                        the DAQX stream, the Controller's children, the\n"
         "                        counters; --all asks every bridge of this user;\n"
         "                        --json prints one JSON object (see the README),\n"
         "                        with --all an array of them\n"
         "  capture [--port N] FILE\n"
         "                        record both sides of the bridge running on port N\n"
         "                        into the pcap file FILE (- for standard output,\n"
         "                        e.g. into 'wireshark -k -i -') until SIGINT or\n"
         "                        SIGTERM; needs no privileges\n"
         "\n"
         "Environment:\n"
         "  XELB_LIB              the device library to load (default: libxelb.so\n"
         "                        beside the program, else the system's library\n"
         "                        path)\n"
         "  XELBDEVMGRX_DEVICE    the Corvane to serve when --device is not given\n"
         "                        (a name with spaces, from a unit's options file)\n"
         "  XELBDEVMGRX_RUNTIME_DIR\n"
         "                        the folder of the single-instance locks and the\n"
         "                        control sockets (default /run/user/UID, else\n"
         "                        /tmp/xelbdevmgrx-UID); status and capture look\n"
         "                        there too\n"
         "  XELBDEVMGRX_OPTIONS_FILE\n"
         "                        set by the template unit: its options file; a\n"
         "                        start without it fails with status 4\n"
         "  NOTIFY_SOCKET         set by systemd for Type=notify units: the program\n"
         "                        says READY=1 once it serves hosts\n"
         "  JOURNAL_STREAM        set by systemd: while standard error is the journal\n"
         "                        stream it names, each trace message is one journal\n"
         "                        entry with a priority and its source file and line\n"
         "  XELBSIM_DEVICES       simulated library: attached devices, TYPE:NAME,...\n"
         "                        (set but empty: nothing attached)\n"
         "  XELBSIM_FAIL          simulated library: calls made to fail, any of\n"
         "                        init,exclusive,opendevice,openstream,write\n"
         "  XELBSIM_DAQ_RATE      simulated library: unsolicited DAQX data packets\n"
         "                        per second (default 0)\n"
         "  XELBSIM_DAQ_SIZE      simulated library: length of each of those packets,\n"
         "                        header included, 8 to 253 (default 16)\n"
         "  XELBSIM_DAQ_BADSUM    simulated library: every K-th of those packets has\n"
         "                        a wrong checksum (default 0, never)\n"
         "  XELBSIM_HID_RATE      simulated library: measurement reports per second\n"
         "                        of each sensor child (default 10)\n"
         "  XELBSIM_REPORT_DELAYS simulated library: 1 says on standard error, as\n"
         "                        each stream closes, how late its unsolicited\n"
         "                        packets were at worst and how many were dropped\n"
         "\n"
         "Exit status:\n"
         "  0  closed normally (Close, the tray's Quit, SIGINT, SIGTERM or SIGHUP),\n"
         "     or another instance already runs for this user on this port\n"
         "  1  the start-up failed (device library, the chosen device, the listening\n"
         "     socket, a lock or the capture file); the last line on standard error\n"
         "     says why; for devices: the device library could not be loaded; for\n"
         "     status and capture: the bridge could not be asked, or the file not\n"
         "     written\n"
         "  2  bad command line; nothing was started\n"
         "  3  status, capture: no bridge runs for this user on that port\n"
         "  4  under systemd (INVOCATION_ID or NOTIFY_SOCKET set): a start that\n"
         "     trying again cannot mend (another instance serves the port, the\n"
         "     options file is missing, the capture file cannot be written); the\n"
         "     units do not restart it\n";
}

std::string CommandLineVersionText() {
  char interface[64];
  // The minor number is padded to two digits, so major 1 and minor 2 read 1.02. That line is 43
  // characters long, and the 64 leave room for larger numbers; snprintf would cut a longer one
  // short.
  std::snprintf(interface, sizeof interface, "device library interface %d.%02d (libxelb.so)\n",
                XELB_INTERFACE_VERSION_MAJOR, XELB_INTERFACE_VERSION_MINOR);
  return std::string(kProgramName) + " " + XELB_PROGRAM_VERSION + "\n" + interface;
}

// The error must come without a final full stop or line break, since the hint follows on:
// "xelbdevmgrx: unexpected argument 'x'; try 'xelbdevmgrx --help'."
std::string CommandLineErrorText(const std::string& error) {
  // One line, the hint included: a log that keeps a line apart keeps both.
  return std::string(kProgramName) + ": " + error + "; try '" + kProgramName + " --help'.\n";
}

// The result is the program's exit status, and the three commands hand back their own. For kRun it
// does nothing and also returns kExitOk, so a caller has to look at line.action to know that the
// bridge is still to be run. The switch has no default, so a compiler can warn when a new action
// is not handled.
int CommandLineAnswer(const CommandLine& line) {
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(CommandLineHelpText().c_str(), stdout);
      break;
    case CommandLine::Action::kVersion:
      std::fputs(CommandLineVersionText().c_str(), stdout);
      break;
    case CommandLine::Action::kError:
      std::fputs(CommandLineErrorText(line.error).c_str(), stderr);
      return kExitBadCommandLine;
    case CommandLine::Action::kDevices:
      return DevicesCommand();
    case CommandLine::Action::kStatus:
      return StatusCommand(line.host.port, line.json, line.all);
    case CommandLine::Action::kCapture:
      return CaptureCommand(line.host.port, line.capturePath);
    case CommandLine::Action::kRun:
      break;
  }
  // Reached by the help, the version and kRun; pushes buffered text out before the caller goes on.
  std::fflush(stdout);
  return kExitOk;
}
