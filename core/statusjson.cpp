// JSON through nlohmann-json (Debian's nlohmann-json3-dev).
#include "core/statusjson.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// Pairs each slot of the value array with the name of the counter that has the same number, so the
// array's order and the Counter enumerators must agree. The ordered JSON type keeps keys as
// inserted, which puts the counters out in enumerator order. Two counters without a case in
// statusCounterName would share the key "unknown", and the later value would replace the earlier.
json countersJson(const CounterValues& values) {
  json object = json::object();
  for (size_t i = 0; i < kCounterCount; ++i) {
    object[statusCounterName(static_cast<Counter>(i))] = values.value[i];
  }
  return object;
}

}  // namespace

// The result is a string literal, so the pointer stays valid and the caller frees nothing. A new
// counter needs a case both here and in statusCounterLabel.
const char* statusCounterName(Counter counter) {
  switch (counter) {
    case Counter::kHostBytesIn: return "host_bytes_in";
    case Counter::kHostBytesOut: return "host_bytes_out";
    case Counter::kHostPacketsIn: return "host_packets_in";
    case Counter::kHostPacketsOut: return "host_packets_out";
    case Counter::kDeviceBytesWritten: return "device_bytes_written";
    case Counter::kDeviceWrites: return "device_writes";
    case Counter::kDeviceWritesRefused: return "device_writes_refused";
    case Counter::kDeviceBytesRead: return "device_bytes_read";
    case Counter::kDeviceReads: return "device_reads";
    case Counter::kDroppedReplies: return "dropped_replies";
    case Counter::kDroppedData: return "dropped_data";
    case Counter::kBadChecksums: return "bad_checksums";
    case Counter::kMisframedBytes: return "misframed_bytes";
    case Counter::kInits: return "inits";
    // kCount names no counter: it leaves the switch and yields "unknown", as a number without a
    // case does.
    case Counter::kCount: break;
  }
  return "unknown";
}

// countersJson takes its keys from statusCounterName, so rewording a label here leaves the JSON
// unchanged.
const char* statusCounterLabel(Counter counter) {
  switch (counter) {
    case Counter::kHostBytesIn: return "host link bytes in";
    case Counter::kHostBytesOut: return "host link bytes out";
    case Counter::kHostPacketsIn: return "host packets in";
    case Counter::kHostPacketsOut: return "host packets out (queued)";
    case Counter::kDeviceBytesWritten: return "device bytes written";
    case Counter::kDeviceWrites: return "device writes";
    case Counter::kDeviceWritesRefused: return "device writes refused";
    case Counter::kDeviceBytesRead: return "device bytes read";
    case Counter::kDeviceReads: return "device reads";
    case Counter::kDroppedReplies: return "replies dropped (host not reading)";
    case Counter::kDroppedData: return "data dropped (host not reading)";
    case Counter::kBadChecksums: return "bad checksums";
    case Counter::kMisframedBytes: return "misframed bytes";
    case Counter::kInits: return "INITs";
    case Counter::kCount: break;
  }
  return "unknown";
}

// Fields are printed in the order they are first assigned here. The negative indent given to dump
// keeps the text on one line.
std::string statusJsonText(const BridgeStatus& status) {
  json root;
  root["version"] = kStatusJsonVersion;
  root["state"] = status.state;
  // A braced list becomes an object only when each entry is a pair that starts with a string;
  // otherwise it becomes an array. Hence the double braces of "library": two pairs inside one list
  // give an object with two keys.
  root["program"] = {
      {"version", status.version},
      {"pid", status.pid},
      {"started_at", status.startedAt},
      {"uptime_s", status.uptimeSeconds},
      {"listen_address", status.listenAddress},
      {"port", status.port},
      {"allow", status.allow},
      {"idle_timeout_s", status.idleTimeoutS},
      {"library", {{"file", status.libraryFile}, {"version", status.libraryVersion}}},
      {"device", status.device},
  };
  root["host"] = {
      {"connected", status.host.connected},
      {"address", status.host.address},
      {"port", status.host.port},
      {"connected_since", status.host.connectedSince},
      {"served", status.host.served},
      {"refused", status.host.refused},
  };
  root["daqx"] = {{"open", status.daqxOpen}, {"device", status.daqxDevice}};
  // Starting from an explicit array makes an empty child list print as []; a default-made json
  // value would print as null.
  json children = json::array();
  for (const BridgeStatusChild& child : status.children) {
    children.push_back({{"handle", child.handle}, {"type", child.deviceType}, {"name", child.name}});
  }
  // The children array is copied in here, so the loop that fills it has to run first; streams
  // below follows the same order.
  root["controller"] = {
      {"open", status.controllerOpen},
      {"handle", status.controllerHandle},
      {"children", children},
  };
  root["counters"] = {
      {"since_start", countersJson(status.sinceStart)},
      {"host", countersJson(status.sinceHost)},
  };
  json streams = json::array();
  for (const CounterStream& stream : status.streams) {
    streams.push_back({
        {"handle", stream.handle},
        {"kind", stream.daqx ? "daqx" : "child"},
        {"type", stream.deviceType},
        {"name", stream.name},
        {"bytes_written", stream.bytesWritten},
        {"writes", stream.writes},
        {"bytes_read", stream.bytesRead},
        {"reads", stream.reads},
    });
  }
  root["streams"] = streams;
  root["write_buffer"] = {{"used", status.writeBufferUsed},
                          {"capacity", status.writeBufferCapacity}};
  // Device names come from the library and may hold any byte: never fail.
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}
