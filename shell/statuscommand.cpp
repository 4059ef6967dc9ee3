/*
 * Asks running bridges for their status over the control socket and prints it, either as a text
 * for a person or as JSON. StatusCommand picks one port or all of them; both ways go through
 * askBridge, which fetches and parses one reply, and then either dump the parsed object or hand it
 * to printStatus. The text form reads the fields it needs as it prints, so a reply that lacks one
 * fails midway, while the JSON form passes the object on without looking at its fields. Results go
 * to standard output and failures to standard error, and the exit status tells the cases apart.
 */
#include "statuscommand.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commandline.h"
#include "controlclient.h"
#include "record/counters.h"
#include "core/statusjson.h"
#include "singleinstance.h"

namespace {

using json = nlohmann::ordered_json;


// Seconds since the epoch as UTC, whatever the local time zone: 0 gives "1970-01-01 00:00:00 UTC".
std::string utcText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Hours are not wrapped at 24; the day count is only added as a reading aid. 93784 seconds give
// "26:03:04 (1 d)", and anything under 86400 has no day part.
std::string durationText(uint64_t seconds) {
  char text[48];
  const uint64_t days = seconds / 86400;
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return days > 0 ? std::string(text) + " (" + std::to_string(days) + " d)" : text;
}

// A value that is not a string, null included, reads as empty, which lets the caller print a
// substitute. A missing key is different: at() throws before this is reached.
std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Prints line by line while reading. at() and get() throw on a missing key or a wrong type, so
// call it through printStatus, which catches that; the lines printed before the fault stay
// printed.
void printForPerson(const json& s) {
  const json& program = s.at("program");
  std::printf("xelbdevmgrx %s, pid %lld, up %s (since %s)\n", text(program.at("version")).c_str(),
              program.at("pid").get<long long>(),
              durationText(program.at("uptime_s").get<uint64_t>()).c_str(),
              utcText(program.at("started_at").get<int64_t>()).c_str());
  std::printf("State:       %s\n", text(s.at("state")).c_str());
  // An empty list stays an empty string here and is shown as "every address".
  std::string allow;
  for (const json& block : program.at("allow")) {
    allow += (allow.empty() ? "" : ", ") + text(block);
  }
  std::printf("Listening:   %s port %u; hosts allowed: %s\n",
              text(program.at("listen_address")).c_str(), program.at("port").get<unsigned>(),
              allow.empty() ? "every address" : allow.c_str());
  const json& library = program.at("library");
  std::printf("Library:     %s, version %s\n",
              text(library.at("file")).empty() ? "(not loaded)" : text(library.at("file")).c_str(),
              text(library.at("version")).empty() ? "-" : text(library.at("version")).c_str());
  std::printf("Device:      %s\n", text(program.at("device")).empty()
                                        ? "the first Corvane the library lists"
                                        : text(program.at("device")).c_str());

  const json& host = s.at("host");
  const std::string tally = std::to_string(host.at("served").get<uint64_t>()) + " served, " +
                            std::to_string(host.at("refused").get<uint64_t>()) +
                            " refused since start";
  // Three cases: a host is connected; none is, but the address of the last one is still in the
  // status; or the address is empty and only the tally can be shown.
  if (host.at("connected").get<bool>()) {
    std::printf("Host:        %s port %u, connected since %s; %s\n",
                text(host.at("address")).c_str(), host.at("port").get<unsigned>(),
                utcText(host.at("connected_since").get<int64_t>()).c_str(), tally.c_str());
  } else if (!text(host.at("address")).empty()) {
    std::printf("Host:        none (the last was %s port %u); %s\n",
                text(host.at("address")).c_str(), host.at("port").get<unsigned>(), tally.c_str());
  } else {
    std::printf("Host:        none; %s\n", tally.c_str());
  }

  const json& daqx = s.at("daqx");
  // The temporary string lives until the whole printf call has ended, so its c_str() may be passed
  // directly.
  std::printf("DAQX stream: %s\n", daqx.at("open").get<bool>()
                                       ? ("open (" + text(daqx.at("device")) + ")").c_str()
                                       : "closed");
  const json& controller = s.at("controller");
  if (controller.at("open").get<bool>()) {
    std::printf("Controller:  open, handle 0x%08x\n", controller.at("handle").get<unsigned>());
    for (const json& child : controller.at("children")) {
      std::printf("  child 0x%08x  type %2d  %s\n", child.at("handle").get<unsigned>(),
                  child.at("type").get<int>(), text(child.at("name")).c_str());
    }
  } else {
    std::printf("Controller:  closed\n");
  }

  const json& streams = s.at("streams");
  // The table is left out altogether when no stream is open.
  if (!streams.empty()) {
    std::printf("Device streams (since each opened):\n");
    std::printf("  %-10s  %-5s  %4s  %12s  %8s  %12s  %8s  %s\n", "HANDLE", "KIND", "TYPE",
                "BYTES OUT", "WRITES", "BYTES IN", "READS", "NAME");
    for (const json& stream : streams) {
      std::printf("  0x%08x  %-5s  %4d  %12llu  %8llu  %12llu  %8llu  %s\n",
                  stream.at("handle").get<unsigned>(), text(stream.at("kind")).c_str(),
                  stream.at("type").get<int>(),
                  stream.at("bytes_written").get<unsigned long long>(),
                  stream.at("writes").get<unsigned long long>(),
                  stream.at("bytes_read").get<unsigned long long>(),
                  stream.at("reads").get<unsigned long long>(), text(stream.at("name")).c_str());
    }
  }

  const json& sinceStart = s.at("counters").at("since_start");
  const json& sinceHost = s.at("counters").at("host");
  // The padding of 30 lines the headings up with the rows: 9 characters of "Counters:" plus 30
  // make 39, the same as 2 + 35 + 2 before a row's first number.
  std::printf("Counters:%*s%14s  %14s\n", 30, "", "since start", "this host");
  for (size_t i = 0; i < kCounterCount; ++i) {
    const Counter counter = static_cast<Counter>(i);
    const char* name = statusCounterName(counter);
    // Unlike at(), value() takes 0 for a counter the reply does not have, so one missing counter
    // does not end the output. The ULL default also fixes the returned type to the one %llu
    // expects.
    std::printf("  %-35s  %14llu  %14llu\n", statusCounterLabel(counter),
                sinceStart.value(name, 0ULL), sinceHost.value(name, 0ULL));
  }
  const json& buffer = s.at("write_buffer");
  std::printf("Write buffer: %d of %d bytes waiting for the host\n", buffer.at("used").get<int>(),
              buffer.at("capacity").get<int>());
}

// Asks the bridge of port; its status in *parsed. An exit status: kExitOk,
// or the failure said on standard error.
int askBridge(const std::string& folder, uint16_t port, json* parsed) {
  std::string reply;
  std::string error;
  const ControlResult result = controlClientStatus(folder, port, &reply, &error);
  // Returned without a message, because the callers treat it differently: statusOfAll skips the
  // port, StatusCommand names the ports that do run.
  if (result == ControlResult::kNotRunning) {
    return kExitNotRunning;
  }
  if (result != ControlResult::kOk) {
    std::fprintf(stderr, "xelbdevmgrx: cannot ask the bridge on port %u: %s.\n",
                 static_cast<unsigned>(port), error.c_str());
    return kExitStartFailed;
  }
  *parsed = json::parse(reply, nullptr, false);
  // The parse above is told not to throw and yields a discarded value for malformed text. Valid
  // JSON that is not an object, such as a list, is refused as well, since the fields are looked up
  // by name.
  if (parsed->is_discarded() || !parsed->is_object()) {
    std::fprintf(stderr, "xelbdevmgrx: the bridge on port %u answered something else than "
                         "its status.\n",
                 static_cast<unsigned>(port));
    return kExitStartFailed;
  }
  return kExitOk;
}

int printStatus(const json& parsed) {
  try {
    printForPerson(parsed);
  } catch (const json::exception& fault) {
    // Pushes out the lines already printed, so that the error comes after them when both streams
    // go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "xelbdevmgrx: the bridge's status lacks a field: %s\n", fault.what());
    return kExitStartFailed;
  }
  return kExitOk;
}

// Every bridge that answers in folder, in the order of their ports: texts
// apart by an empty line, or one JSON array. A bridge that cannot be asked
// is said on standard error and the others still printed (status 1).
int statusOfAll(const std::string& folder, bool asJson) {
  const std::vector<uint16_t> ports = controlClientRunningPorts(folder);
  int exitStatus = kExitOk;
  json all = json::array();
  size_t printed = 0;
  for (uint16_t port : ports) {
    json parsed;
    const int asked = askBridge(folder, port, &parsed);
    if (asked == kExitNotRunning) {
      continue;  // it ended since it was listed
    }
    if (asked != kExitOk) {
      // The run goes on with the other ports; the failure is kept for the exit status.
      exitStatus = asked;
      continue;
    }
    if (asJson) {
      all.push_back(std::move(parsed));
      continue;
    }
    // Counted before printing, so the empty line goes ahead of every text but the first, even when
    // the one before broke off midway.
    if (printed++ != 0) {
      std::fputs("\n", stdout);
    }
    if (printStatus(parsed) != kExitOk) {
      exitStatus = kExitStartFailed;
    }
  }
  // Nothing was shown in either form. With no failure noted, no port was listed or each listed
  // bridge has ended since; otherwise the failure was already reported and its status is returned.
  // No empty JSON array is printed in either case.
  if (all.empty() && printed == 0) {
    if (exitStatus == kExitOk) {
      std::fprintf(stderr, "xelbdevmgrx: no bridge runs for this user.\n");
      return kExitNotRunning;
    }
    return exitStatus;
  }
  // The array is written once, after the loop, and holds the bridges that answered even when
  // another one failed.
  if (asJson) {
    std::fputs((all.dump(2) + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
  return exitStatus;
}

}  // namespace

int StatusCommand(uint16_t port, bool asJson, bool all) {
  // The same folder as the instance guard's, so the lookup finds the bridges of this user, or
  // those under XELBDEVMGRX_RUNTIME_DIR when it is set.
  const std::string folder = CSingleInstance::DefaultFolder();
  if (all) {
    return statusOfAll(folder, asJson);
  }
  json parsed;
  const int asked = askBridge(folder, port, &parsed);
  if (asked == kExitNotRunning) {
    std::string others;
    // Helps a user who left out or mistyped the port: bridges on 38144 and 39345 are listed as
    // "38144, 39345".
    for (uint16_t other : controlClientRunningPorts(folder)) {
      others += (others.empty() ? "" : ", ") + std::to_string(other);
    }
    std::fprintf(stderr, "xelbdevmgrx: no bridge runs on port %u for this user%s\n",
                 static_cast<unsigned>(port),
                 others.empty() ? "." : ("; bridges run on port " + others + " (give --port).").c_str());
    return kExitNotRunning;
  }
  if (asked != kExitOk) {
    return asked;
  }
  if (asJson) {
    std::fputs((parsed.dump(2) + "\n").c_str(), stdout);
  } else if (printStatus(parsed) != kExitOk) {
    return kExitStartFailed;
  }
  std::fflush(stdout);
  return kExitOk;
}
