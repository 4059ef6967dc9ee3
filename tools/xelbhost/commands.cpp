/*
 * Turns the command-line words into an Options record holding a list of actions, and holds the
 * help text. Leading "--" options are read first, then command words are taken from left to right,
 * each with its own arguments, and become one Action apiece. A small cursor class walks the words
 * and writes the error message, so a failed step only has to return false up the chain. Nothing is
 * sent from here: limits on numbers, names and byte counts, and the need for an earlier
 * 'controller open', are checked before an action is added.
 */
#include "tools/xelbhost/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "framework/gstringutils.h"

// The defaults quoted in this text are plain characters. The values that apply are the
// initialisers in Options, so a change to one needs the same change in the other.
const char kUsage[] =
    "Usage: xelbhost [--host ADDR] [--port N] [--json] [--wait MS] COMMAND ...\n"
    "\n"
    "Talks to XelbDevMgrX over the host link and prints every packet sent (->)\n"
    "and received (<-), decoded: class, type, length, sequence, checksum verdict,\n"
    "and for replies the command answered, the request's sequence number and the\n"
    "status or refusal code with its meaning. Tunnel packets show the handle and\n"
    "the inner packet, or a child's data.\n"
    "\n"
    "Options:\n"
    "  --host ADDR   address or name of the program, IPv4 or IPv6 (default 127.0.0.1)\n"
    "  --port N      TCP port (default 38144)\n"
    "  --json        one JSON object per packet instead of text\n"
    "  --wait MS     how long to wait for each reply (default 2000)\n"
    "  --help        this text\n"
    "\n"
    "Commands, run in order on one connection (tunnels close when it ends):\n"
    "  init                          INIT request; waits for the INIT reply\n"
    "  controller open HANDLE [--no-stream]\n"
    "                                open the Controller under HANDLE (0x70 \"Controller\",\n"
    "                                which also opens the DAQX stream; with --no-stream,\n"
    "                                0x72 without the stream)\n"
    "  open NAME HANDLE              open the child device NAME under HANDLE (0x70)\n"
    "  close HANDLE                  close a child, or the Controller itself (0x71)\n"
    "  query                         session query (0x73)\n"
    "  switch                        session switch (0x74)\n"
    "  daq HEX...                    a class-0x40 command packet around the payload\n"
    "                                (its first byte is the command code)\n"
    "  send HANDLE HEX...            data for the child under HANDLE (no reply awaited)\n"
    "  raw HEX...                    bytes exactly as given (for fault tests)\n"
    "  monitor [MS]                  print every packet that arrives, until interrupted\n"
    "                                or for MS milliseconds (if the connection ends\n"
    "                                first, the exit status is 1)\n"
    "\n"
    "Replay of a capture instead of commands (xelbhost replay --help):\n"
    "  replay FILE [--speed S] [--host-index K]\n"
    "\n"
    "HANDLE is a 32-bit number, decimal or 0x-prefixed hex. HEX is pairs of hex\n"
    "digits, optionally separated by spaces, commas or colons (\"68656c6c6f\").\n"
    "The Controller commands (open, close, query, switch) need a\n"
    "'controller open' earlier on the same command line.\n"
    "\n"
    "Exit status: 0 the command line ran to its end and every awaited reply\n"
    "arrived; 1 a reply was missing, or the connection ended (or Ctrl-C came)\n"
    "before the command line was done, during any command, monitor included;\n"
    "2 bad command line; 3 could not connect.\n"
    "\n"
    "Example: xelbhost init controller open 1 open \"Serial SIM 1\" 2 send 2 68656c6c6f monitor 500\n";

namespace {

// A number as strtoull reads one in base 0, all of text and at most max:
// blanks, then an optional sign (a minus negates modulo 2^64, so of the
// negative numbers only zero stays within a max below 2^63), then "0x" hex,
// a leading 0 octal, or decimal. A sign as the very first character is
// refused.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  std::string_view rest(text);
  // For text made up of blanks alone, find_first_not_of gives npos; the min turns that into the
  // full size, because remove_prefix must not go past the end of the view.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\n\v\f\r"), rest.size()));
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // The third character must be a hex digit for the prefix to count. "0x1F" leaves "1F" in base 16
  // and gives 31, while a bare "0x" falls to the octal branch with "x" left over. "010" leaves
  // "10" in base 8 and gives 8; a lone "0" stays decimal.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(rest[2])) != 0) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.size() > 1 && rest[0] == '0') {
    base = 8;
    rest.remove_prefix(1);
  }
  uint64_t v = 0;
  // The limit here is the full 64-bit range rather than max, because a minus sign is applied
  // afterwards and the result is what has to fit max. " -1" wraps to 2^64-1 and is refused by the
  // later check.
  if (ParseUnsigned(rest, UINT64_MAX, &v, base) != NumberText::kNumber) return false;
  if (negative) v = 0 - v;
  if (v > max) return false;
  *out = v;
  return true;
}

// Parser::hex stops at these words, so the list must match the commands parseCommandLine accepts.
// A command added there but not here would be read as HEX when it follows daq, send or raw. Each
// word contains a letter that is not a hex digit, so hex digits alone are never mistaken for a
// command.
bool isCommandWord(const std::string& w) {
  return w == "init" || w == "controller" || w == "open" || w == "close" || w == "query" ||
         w == "switch" || w == "daq" || w == "send" || w == "raw" || w == "monitor";
}

// A cursor over the argument words. It keeps a reference to the vector and the caller's error
// pointer, so both must outlive it. peek and next do no bounds check: call more first.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::string* error) : args_(args), error_(error) {}

  bool more() const { return pos_ < args_.size(); }
  const std::string& peek() const { return args_[pos_]; }
  std::string next() { return args_[pos_++]; }

  // The result is false in every case, which lets callers report and leave in one statement,
  // "return p.fail(...)".
  bool fail(const std::string& message) {
    *error_ = message;
    return false;
  }

  // Takes one word as a handle; what names the command in the message. The word is consumed even
  // when it is bad, and *out is written only on success.
  bool handle(const char* what, uint32_t* out) {
    if (!more()) return fail(std::string(what) + ": missing HANDLE");
    const std::string text = next();
    uint64_t v = 0;
    if (!parseNumber(text, 0xFFFFFFFFull, &v)) {
      return fail(std::string(what) + ": bad handle '" + text + "' (a 32-bit number, decimal or 0x hex)");
    }
    *out = static_cast<uint32_t>(v);
    return true;
  }

  // HEX words up to the next command word; at least one byte.
  bool hex(const char* what, Bytes* out) {
    while (more() && !isCommandWord(peek())) {
      const std::string word = next();
      std::string why;
      if (!parseHex(word, out, &why)) return fail(std::string(what) + ": bad hex string '" + word + "': " + why);
    }
    // This also catches a command word standing where the bytes should be: in "daq init" the loop
    // ends at once with nothing collected.
    if (out->empty()) return fail(std::string(what) + ": missing HEX bytes");
    return true;
  }

 private:
  const std::vector<std::string>& args_;
  std::string* error_;
  size_t pos_ = 0;
};

}  // namespace

// Options count only before the first command; in "init --json" the second word is reported as an
// unknown command. On failure *options may already hold the settings and actions read up to that
// point.
bool parseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error) {
  Parser p(args, error);
  while (p.more() && p.peek().rfind("--", 0) == 0) {
    const std::string opt = p.next();
    uint64_t v = 0;
    if (opt == "--help") {
      // Returns without looking at the remaining words, so actions is empty here and the caller
      // has to test help before relying on it.
      options->help = true;
      return true;
    } else if (opt == "--json") {
      options->json = true;
    } else if (opt == "--host") {
      if (!p.more()) return p.fail("--host: missing ADDR");
      options->host = p.next();
    } else if (opt == "--port") {
      // The order of the tests matters: more guards next, and v is looked at only after a
      // successful parse. Zero needs its own test because parseNumber checks just an upper limit.
      if (!p.more() || !parseNumber(p.next(), 65535, &v) || v == 0) return p.fail("--port: expects a number 1..65535");
      options->port = static_cast<uint16_t>(v);
    } else if (opt == "--wait") {
      if (!p.more() || !parseNumber(p.next(), 3600000, &v)) return p.fail("--wait: expects milliseconds 0..3600000");
      options->waitMs = static_cast<int32_t>(v);
    } else {
      return p.fail("unknown option '" + opt + "'");
    }
  }
  bool haveController = false;
  while (p.more()) {
    const std::string word = p.next();
    Action a{};
    if (word == "init") {
      a.kind = ActionKind::kInit;
    } else if (word == "controller") {
      if (!p.more() || p.next() != "open") return p.fail("controller: expected 'controller open HANDLE'");
      a.kind = ActionKind::kControllerOpen;
      if (!p.handle("controller open", &a.handle)) return false;
      // The flag is recognised only directly after the handle; anywhere else among the commands it
      // is not taken as a flag.
      if (p.more() && p.peek() == "--no-stream") {
        p.next();
        a.stream = false;
      }
      // This records word order on the command line, not the state of a session: a later close
      // does not reset it.
      haveController = true;
    } else if (word == "open") {
      a.kind = ActionKind::kOpen;
      if (!p.more()) return p.fail("open: missing NAME");
      a.name = p.next();
      // size counts bytes, so a name with multi-byte UTF-8 characters reaches the limit with fewer
      // characters than 218.
      if (a.name.size() > 218) return p.fail("open: NAME longer than 218 characters");
      if (!p.handle("open", &a.handle)) return false;
    } else if (word == "close") {
      a.kind = ActionKind::kClose;
      if (!p.handle("close", &a.handle)) return false;
    } else if (word == "query") {
      a.kind = ActionKind::kQuery;
    } else if (word == "switch") {
      a.kind = ActionKind::kSwitch;
    } else if (word == "daq") {
      a.kind = ActionKind::kDaq;
      if (!p.hex("daq", &a.bytes)) return false;
      if (a.bytes.size() > 249) return p.fail("daq: payload longer than 249 bytes");
    } else if (word == "send") {
      a.kind = ActionKind::kSend;
      if (!p.handle("send", &a.handle)) return false;
      if (!p.hex("send", &a.bytes)) return false;
      if (a.bytes.size() > 245) return p.fail("send: more than 245 bytes");
    } else if (word == "raw") {
      a.kind = ActionKind::kRaw;
      if (!p.hex("raw", &a.bytes)) return false;
    } else if (word == "monitor") {
      a.kind = ActionKind::kMonitor;
      uint64_t ms = 0;
      // The word is only peeked at, because MS is optional: in "monitor init" it must stay for the
      // next round as a command. A number above 86400000 is not taken either, and then fails as an
      // unknown command. Without a number durationMs keeps its -1.
      if (p.more() && parseNumber(p.peek(), 86400000, &ms)) {
        p.next();
        a.durationMs = static_cast<int64_t>(ms);
      }
    } else {
      return p.fail("unknown command '" + word + "' (see --help)");
    }
    const bool needsController = a.kind == ActionKind::kOpen || a.kind == ActionKind::kClose ||
                                 a.kind == ActionKind::kQuery || a.kind == ActionKind::kSwitch;
    if (needsController && !haveController) {
      return p.fail("'" + word + "' needs a 'controller open HANDLE' before it");
    }
    options->actions.push_back(a);
  }
  // Reached with an empty list when the line holds nothing or only options, such as "--json"
  // alone.
  if (options->actions.empty()) return p.fail("no command given (see --help)");
  return true;
}
