-- Wireshark dissector for the XelbDevMgrX host link (TCP port 38144; other
-- ports through "Decode As...").
--
-- Packet: [0] type (top three bits = class) [1] total length (4..253)
--         [2] sequence [3] checksum [4..] payload (byte 4 = command code).
-- Checksum: 8-bit sum of bytes 0..2 and of the length - 4 payload bytes; the
-- payload counts only while length - 4 (16-bit unsigned) is at most 249.
--
-- Each packet gets one tree; the Info column carries the same one-line
-- decoding that xelbhost prints ("-> " host to system, "<- " system to host).
-- Packets are framed as the system's framer frames them, and reassembled
-- across TCP segments: a unit takes as many bytes as its length byte says
-- (at least 4), whatever they hold, so a packet with a wrong checksum is shown
-- as one (sum=BAD) and framing goes on behind it; a length byte outside
-- 4..253 makes a misframed stretch of 4, 254 or 255 bytes. Host to system, an
-- INIT request wins over the framing wherever it starts, as it does in the
-- system's own framer; the bytes before it in its unit are misframed. How
-- TCP cut the bytes never changes how they are framed.
--
-- Load it with `tshark -X lua_script:xelblink.lua`, or put it in a Lua
-- plugin folder (`tshark -G folders` lists them).
--
-- Lua 5.2 (Wireshark 4.0): no bitwise operators, so bit fields are taken
-- with arithmetic.

local PORT = 38144

-- Wire constants (the system's wire header holds the same values).
local HEADER_LENGTH = 4
local MAX_PACKET_LENGTH = 253
local CLASS_DAQ = 0x40
local CLASS_TUNNEL = 0x60
local CLASS_INIT_REPLY = 0xA0
local TYPE_ACK = 0x98
local TYPE_REFUSAL = 0x9C
local REPLY_LENGTH = 7
local TUNNEL_HEADER_LENGTH = 8
local CMD_INIT = 0x1A
local CMD_OPEN = 0x70
local CMD_CLOSE = 0x71
local CMD_OPEN_CONTROLLER = 0x72
local INIT_REQUEST_LENGTH = 25
local INIT_REPLY_LENGTH = 26
local INIT_PATTERN_OFFSET = 5        -- in the request
local INIT_REPLY_PATTERN_OFFSET = 6  -- in the reply
local INIT_PATTERN_LENGTH = 20
local INNER_HANDLE = 5               -- Controller commands: 4-byte handle, LSB first
local INNER_NAME_LENGTH = 9          -- 0x70: name length; 0x72: stream flag
local INNER_NAME = 10
local SYNC_PATTERN = "CORVANE-HOST-SYNC-V1"
local REPLY_PATTERN = "XELBDEVMGR-READY-V1!"
local CONTROLLER_NAME = "Controller\0"

local class_names = { [0x40] = "DAQ", [0x60] = "TUNNEL", [0x80] = "REPLY", [0xA0] = "INITREPLY" }

local command_names = {
  [0x1A] = "INIT",
  [0x70] = "open",
  [0x71] = "close",
  [0x72] = "open Controller",
  [0x73] = "session query",
  [0x74] = "session switch",
}

local refusal_meanings = {
  [48] = "DAQX stream not open",
  [49] = "unknown command",
  [50] = "device table full, or DAQ session failed",
  [54] = "handle in use, no such device, or the device could not be opened",
  [57] = "DAQX stream did not open for the session switch",
  [59] = "DAQX stream did not open for the Controller",
}

local checksum_status_names = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }

-- The first copy loaded registers; a second copy of this file (one in a
-- plugin folder and one given with -X lua_script:, say) stays quiet.
local registered, proto = pcall(Proto, "xelblink", "XelbDevMgrX Host Link")
if not registered then return end

local f = {
  direction = ProtoField.string("xelblink.direction", "Direction"),
  summary = ProtoField.string("xelblink.summary", "Summary"),
  type = ProtoField.uint8("xelblink.type", "Type", base.HEX),
  class = ProtoField.uint8("xelblink.class", "Class", base.HEX, class_names),
  length = ProtoField.uint8("xelblink.length", "Length", base.DEC),
  seq = ProtoField.uint8("xelblink.seq", "Sequence", base.DEC),
  checksum = ProtoField.uint8("xelblink.checksum", "Checksum", base.HEX),
  checksum_status = ProtoField.uint8("xelblink.checksum.status", "Checksum status", base.DEC,
                                     checksum_status_names),
  command = ProtoField.uint8("xelblink.command", "Command", base.HEX, command_names),
  pattern = ProtoField.bytes("xelblink.pattern", "INIT pattern"),
  pattern_ok = ProtoField.bool("xelblink.pattern_ok", "INIT pattern correct"),
  reply = ProtoField.string("xelblink.reply", "Reply"),
  request_seq = ProtoField.uint8("xelblink.request_seq", "Request sequence", base.DEC),
  status = ProtoField.uint8("xelblink.status", "Status", base.DEC),
  code = ProtoField.uint8("xelblink.code", "Refusal code", base.DEC, refusal_meanings),
  meaning = ProtoField.string("xelblink.meaning", "Meaning"),
  handle = ProtoField.uint32("xelblink.handle", "Handle", base.DEC),
  inner = ProtoField.bytes("xelblink.inner", "Inner packet"),
  data = ProtoField.bytes("xelblink.data", "Child data"),
  data_length = ProtoField.uint8("xelblink.data_length", "Child data length", base.DEC),
  target = ProtoField.uint32("xelblink.target", "Target handle", base.DEC),
  name_length = ProtoField.uint8("xelblink.name_length", "Name length", base.DEC),
  name = ProtoField.string("xelblink.name", "Device name"),
  stream_flag = ProtoField.uint8("xelblink.stream_flag", "Open the DAQX stream", base.DEC),
  payload = ProtoField.bytes("xelblink.payload", "Payload"),
  truncated = ProtoField.bytes("xelblink.truncated", "Truncated packet"),
  misframed = ProtoField.bytes("xelblink.misframed", "Misframed bytes"),
}
proto.fields = {}
for _, field in pairs(f) do table.insert(proto.fields, field) end

local ex = {
  checksum = ProtoExpert.new("xelblink.checksum.bad", "Bad checksum",
                             expert.group.CHECKSUM, expert.severity.ERROR),
  length = ProtoExpert.new("xelblink.length.bad", "Length does not fit the packet",
                           expert.group.MALFORMED, expert.severity.ERROR),
  truncated = ProtoExpert.new("xelblink.truncated.expert", "Packet too short for its fields",
                              expert.group.MALFORMED, expert.severity.ERROR),
  pattern = ProtoExpert.new("xelblink.pattern.bad", "INIT pattern wrong",
                            expert.group.PROTOCOL, expert.severity.WARN),
  misframed = ProtoExpert.new("xelblink.misframed.expert", "Bytes that cannot start a packet",
                              expert.group.PROTOCOL, expert.severity.WARN),
  refusal = ProtoExpert.new("xelblink.refusal", "Command refused",
                            expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
proto.experts = { ex.checksum, ex.length, ex.truncated, ex.pattern, ex.misframed, ex.refusal }

---------------------------------------------------------------------------
-- Text helpers: the words are those of xelbhost's one-line decoding.

local function hex2(v) return string.format("0x%02x", v) end

local function hex_bytes(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- Printable ASCII stays; anything else, and '"' and '\', becomes '.'.
local function printable(s)
  return (s:gsub(".", function(c)
    local b = c:byte()
    if b >= 0x20 and b < 0x7F and c ~= '"' and c ~= "\\" then return c end
    return "."
  end))
end

-- A host's bytes as a string field's value: printable ASCII stays, '\'
-- becomes "\\" and every other byte "\xNN", so the value is always valid
-- UTF-8 (tshark -T json, the GUI) and still says exactly what was sent.
local function escaped(s)
  return (s:gsub(".", function(c)
    local b = c:byte()
    if c == "\\" then return "\\\\" end
    if b >= 0x20 and b < 0x7F then return c end
    return string.format("\\x%02x", b)
  end))
end

local function class_of(type_byte) return type_byte - type_byte % 32 end

local function le32(s, i)  -- i: 1-based position of the least significant byte
  local b0, b1, b2, b3 = s:byte(i, i + 3)
  return b0 + b1 * 0x100 + b2 * 0x10000 + b3 * 0x1000000
end

-- The checksum rule over the packet at position i (1-based) of s; needs the
-- payload bytes present whenever they count.
local function packet_checksum(s, i)
  local b0, b1, b2 = s:byte(i, i + 2)
  local sum = b0 + b1 + b2
  local payload = (b1 - HEADER_LENGTH) % 0x10000
  if payload <= 249 then
    for k = i + 4, i + 3 + payload do sum = sum + s:byte(k) end
  end
  return sum % 256
end

local function command_words(command)
  local name = command_names[command]
  return "cmd=" .. hex2(command) .. (name and ("(" .. name .. ")") or "")
end

---------------------------------------------------------------------------
-- Per-connection knowledge of the tunnels, built in capture order on the
-- first pass: which handle is the Controller and which are open children,
-- so that a child's data is never taken for an inner packet. What was decided
-- for each tunnel packet is kept, so a later pass shows the same. A packet
-- without a kept decision is being seen for the first time (tshark -2 clears
-- the tables between its passes and leaves the frames marked visited).

local books = {}       -- connection -> { controller, children, opens, closes }
local decisions = {}   -- "frame:offset" -> true (inner packet) / false (child data)

function proto.init()
  books = {}
  decisions = {}
end

-- Keyed by the connection's two ends, the same both ways (the TCP stream
-- index is not filled in on every pass).
local function book_for(pinfo)
  local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
  local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  local key = a < b and (a .. " " .. b) or (b .. " " .. a)
  local book = books[key]
  if not book then
    book = { controller = nil, children = {}, opens = {}, closes = {} }
    books[key] = book
  end
  return book
end

-- Returns whether the tunnel packet at offset at carries a packet, and
-- whether this is the first time the packet is seen.
local function tunnel_holds_packet(ctx, handle, looks_like_packet, at)
  local key = ctx.frame .. ":" .. (ctx.base + at)
  if decisions[key] ~= nil then return decisions[key], false end
  local book = ctx.book
  local holds = not book.children[handle] and
      (looks_like_packet or (book.controller ~= nil and handle == book.controller))
  decisions[key] = holds
  return holds, true
end

-- Learns from a whole top-level tunnel packet at position i (1-based) of
-- ctx.data whose inner bytes were taken as a packet.
local function learn(ctx, i, n)
  local s, book = ctx.data, ctx.book
  local inner, inner_n = i + TUNNEL_HEADER_LENGTH, n - TUNNEL_HEADER_LENGTH
  if ctx.to_system then
    if inner_n < INNER_HANDLE + 4 then return end
    local command, seq = s:byte(inner + 4), s:byte(inner + 2)
    local target = le32(s, inner + INNER_HANDLE)
    local names_controller = inner_n >= INNER_NAME + #CONTROLLER_NAME and
        s:byte(inner + INNER_NAME_LENGTH) == #CONTROLLER_NAME and
        s:sub(inner + INNER_NAME, inner + INNER_NAME + #CONTROLLER_NAME - 1) == CONTROLLER_NAME
    if command == CMD_OPEN_CONTROLLER or (command == CMD_OPEN and names_controller) then
      book.controller, book.children, book.opens, book.closes = target, {}, {}, {}
    elseif command == CMD_OPEN then
      book.opens[seq] = target
    elseif command == CMD_CLOSE then
      book.closes[seq] = target
    end
  elseif inner_n >= REPLY_LENGTH and s:byte(inner) == TYPE_ACK then
    local command, request_seq = s:byte(inner + 4), s:byte(inner + 5)
    if command == CMD_OPEN and book.opens[request_seq] then
      book.children[book.opens[request_seq]] = true
      book.opens[request_seq] = nil
    elseif command == CMD_CLOSE and book.closes[request_seq] then
      local target = book.closes[request_seq]
      if target == book.controller then book.children = {} else book.children[target] = nil end
      book.closes[request_seq] = nil
    end
  end
end

---------------------------------------------------------------------------
-- One packet: its tree and its words.

local describe

local function describe_header(ctx, at, have, tree, words)
  local tvb, s, i = ctx.tvb, ctx.data, at + 1
  if have < HEADER_LENGTH then
    local raw = s:sub(i, i + have - 1)
    table.insert(words, "TRUNCATED(" .. have .. " bytes)")
    if have > 0 then table.insert(words, hex_bytes(raw)) end
    local item = have > 0 and tree:add(f.truncated, tvb(at, have)) or tree
    item:add_proto_expert_info(ex.truncated, "Only " .. have .. " bytes: no complete header")
    return false
  end
  local type_byte, declared, seq, sum = s:byte(i, i + 3)
  local cls = class_of(type_byte)
  tree:add(f.type, tvb(at, 1))
  tree:add(f.class, tvb(at, 1), cls):set_generated()
  local length_item = tree:add(f.length, tvb(at + 1, 1))
  tree:add(f.seq, tvb(at + 2, 1))
  table.insert(words, class_names[cls] or "OTHER")
  table.insert(words, "type=" .. hex2(type_byte))
  table.insert(words, "len=" .. declared)
  table.insert(words, "seq=" .. seq)
  local length_ok = declared >= HEADER_LENGTH and declared == have
  if not length_ok then
    table.insert(words, "LENGTH MISMATCH(declared " .. declared .. ", have " .. have .. ")")
    length_item:add_proto_expert_info(ex.length, "Length " .. declared .. " where " .. have ..
        " bytes are there (a packet is 4 to 253 bytes long)")
  end
  local checksum_item = tree:add(f.checksum, tvb(at + 3, 1))
  if declared > have then
    -- The checksum covers bytes that are not there: it cannot be checked.
    checksum_item:append_text(" [unverified]")
    tree:add(f.checksum_status, tvb(at + 3, 1), 2):set_generated()
    table.insert(words, "sum=unchecked")
    return length_ok
  end
  local expected = packet_checksum(s, i)
  if expected == sum then
    checksum_item:append_text(" [correct]")
    tree:add(f.checksum_status, tvb(at + 3, 1), 1):set_generated()
    table.insert(words, "sum=ok")
  else
    checksum_item:append_text(" [incorrect, should be " .. hex2(expected) .. "]")
    tree:add(f.checksum_status, tvb(at + 3, 1), 0):set_generated()
    checksum_item:add_proto_expert_info(ex.checksum, "Bad checksum: expected " .. hex2(expected) ..
        ", got " .. hex2(sum))
    table.insert(words, "sum=BAD(expected " .. hex2(expected) .. ", got " .. hex2(sum) .. ")")
  end
  return length_ok
end

local function describe_command(ctx, at, tree, words)
  local command = ctx.data:byte(at + 1)
  tree:add(f.command, ctx.tvb(at, 1))
  table.insert(words, command_words(command))
  return command
end

local function describe_pattern(ctx, at, expected, tree, words)
  local ok = ctx.data:sub(at + 1, at + INIT_PATTERN_LENGTH) == expected
  local item = tree:add(f.pattern, ctx.tvb(at, INIT_PATTERN_LENGTH))
  tree:add(f.pattern_ok, ctx.tvb(at, INIT_PATTERN_LENGTH), ok):set_generated()
  if not ok then item:add_proto_expert_info(ex.pattern, "INIT pattern is not \"" .. expected .. "\"") end
  table.insert(words, ok and "pattern=ok" or "pattern=BAD")
end

local function describe_reply(ctx, at, n, tree, words)
  local s = ctx.data
  local refusal = s:byte(at + 1) == TYPE_REFUSAL
  tree:add(f.reply, ctx.tvb(at, 1), refusal and "refusal" or "acknowledge"):set_generated()
  table.insert(words, refusal and "REFUSAL" or "ACK")
  if n < REPLY_LENGTH then return end
  describe_command(ctx, at + 4, tree, words)
  local request_seq, status = s:byte(at + 6, at + 7)
  tree:add(f.request_seq, ctx.tvb(at + 5, 1))
  table.insert(words, "req_seq=" .. request_seq)
  if refusal then
    local meaning = refusal_meanings[status] or "unknown code"
    local item = tree:add(f.code, ctx.tvb(at + 6, 1))
    tree:add(f.meaning, ctx.tvb(at + 6, 1), meaning):set_generated()
    item:add_proto_expert_info(ex.refusal, "Refusal " .. status .. ": " .. meaning)
    table.insert(words, "code=" .. status .. " (" .. meaning .. ")")
  else
    tree:add(f.status, ctx.tvb(at + 6, 1))
    table.insert(words, "status=" .. status)
  end
end

local function describe_tunnel(ctx, at, n, tree, words)
  local tvb, s = ctx.tvb, ctx.data
  if n < TUNNEL_HEADER_LENGTH then
    tree:add_proto_expert_info(ex.truncated, "Tunnel packet without a complete handle")
    table.insert(words, "NO HANDLE")
    return
  end
  local handle = le32(s, at + 5)
  tree:add_le(f.handle, tvb(at + 4, 4))
  table.insert(words, "handle=" .. handle)
  local inner_at, inner_n = at + TUNNEL_HEADER_LENGTH, n - TUNNEL_HEADER_LENGTH
  local looks_like_packet = inner_n >= HEADER_LENGTH and s:byte(inner_at + 2) == inner_n
  local holds_packet, first_time = tunnel_holds_packet(ctx, handle, looks_like_packet, at)
  if holds_packet then
    local inner_tree = inner_n > 0 and tree:add(f.inner, tvb(inner_at, inner_n)) or tree
    local inner_words = {}
    describe(ctx, inner_at, inner_n, inner_tree, inner_words, true)
    table.insert(words, "[" .. table.concat(inner_words, " ") .. "]")
    if first_time then learn(ctx, at + 1, n) end
  else
    local raw = s:sub(inner_at + 1, inner_at + inner_n)
    if inner_n > 0 then tree:add(f.data, tvb(inner_at, inner_n)) end
    tree:add(f.data_length, tvb(at + 1, 1), inner_n):set_generated()
    table.insert(words, "data(" .. inner_n .. ")=" .. hex_bytes(raw) .. " \"" .. printable(raw) .. "\"")
  end
end

-- The packet of have bytes at offset at; inner is true for a packet carried
-- in a tunnel (which is never itself taken as a tunnel).
describe = function(ctx, at, have, tree, words, inner)
  local tvb, s = ctx.tvb, ctx.data
  if not describe_header(ctx, at, have, tree, words) and have < HEADER_LENGTH then return end
  local type_byte, declared = s:byte(at + 1, at + 2)
  local n = math.min(have, math.max(declared, HEADER_LENGTH))
  local cls = class_of(type_byte)
  if type_byte == TYPE_ACK or type_byte == TYPE_REFUSAL then
    describe_reply(ctx, at, n, tree, words)
  elseif cls == CLASS_INIT_REPLY then
    if n >= INIT_REPLY_LENGTH then
      describe_command(ctx, at + 4, tree, words)
      tree:add(f.request_seq, tvb(at + 5, 1))
      table.insert(words, "req_seq=" .. s:byte(at + 6))
      describe_pattern(ctx, at + INIT_REPLY_PATTERN_OFFSET, REPLY_PATTERN, tree, words)
    end
  elseif cls == CLASS_TUNNEL and not inner then
    describe_tunnel(ctx, at, n, tree, words)
  elseif n > 4 then
    local command = describe_command(ctx, at + 4, tree, words)
    local is_controller_command = command == CMD_OPEN or command == CMD_CLOSE or
        command == CMD_OPEN_CONTROLLER
    if command == CMD_INIT and n >= INIT_REQUEST_LENGTH then
      describe_pattern(ctx, at + INIT_PATTERN_OFFSET, SYNC_PATTERN, tree, words)
    elseif inner and is_controller_command and n > INNER_HANDLE + 3 then
      tree:add_le(f.target, tvb(at + INNER_HANDLE, 4))
      table.insert(words, "target=" .. le32(s, at + INNER_HANDLE + 1))
      if command == CMD_OPEN and n > INNER_NAME_LENGTH then
        tree:add(f.name_length, tvb(at + INNER_NAME_LENGTH, 1))
      elseif command == CMD_OPEN_CONTROLLER and n > INNER_NAME_LENGTH then
        tree:add(f.stream_flag, tvb(at + INNER_NAME_LENGTH, 1))
      end
      if command == CMD_OPEN and n > INNER_NAME then
        local given = math.min(s:byte(at + INNER_NAME_LENGTH + 1), n - INNER_NAME)
        local name = s:sub(at + INNER_NAME + 1, at + INNER_NAME + given)
        name = name:match("^[^\0]*")
        tree:add(f.name, tvb(at + INNER_NAME, math.max(given, 1)), escaped(name))
        table.insert(words, "name=\"" .. printable(name) .. "\"")
      end
    elseif n > 5 then
      tree:add(f.payload, tvb(at + 5, n - 5))
      table.insert(words, "payload=" .. hex_bytes(s:sub(at + 6, at + n)))
    end
  end
end

---------------------------------------------------------------------------
-- Framing of the byte stream of one direction.

-- Offset (0-based) of the first complete, valid INIT request starting in
-- [from, limit), or nil. The system recognises an INIT at its last byte, by
-- its pattern, class 0x40, length 25, command 0x1A and checksum.
-- Only the bytes an INIT starting in the range can reach are searched.
local function find_init(s, from, limit)
  local first = from + INIT_PATTERN_OFFSET  -- 0-based offset of the earliest pattern
  local window = s:sub(first + 1, math.min(#s, limit - 1 + INIT_REQUEST_LENGTH))
  local search = 1
  while true do
    local q = window:find(SYNC_PATTERN, search, true)
    if not q then return nil end
    local start = first + q - 1 - INIT_PATTERN_OFFSET
    if start >= limit then return nil end
    local t, len, _, sum, command = s:byte(start + 1, start + 5)
    if class_of(t) == CLASS_DAQ and len == INIT_REQUEST_LENGTH and command == CMD_INIT and
        packet_checksum(s, start + 1) == sum then
      return start
    end
    search = q + 1
  end
end

-- True when the bytes from offset p to the end could be the first bytes of
-- an INIT.
local function init_may_start(s, p)
  local count = #s - p
  if count >= INIT_REQUEST_LENGTH then return false end
  for k = 1, count do
    local b = s:byte(p + k)
    if k == 1 and class_of(b) ~= CLASS_DAQ then return false end
    if k == 2 and b ~= INIT_REQUEST_LENGTH then return false end
    if k == 5 and b ~= CMD_INIT then return false end
    if k > INIT_PATTERN_OFFSET and b ~= SYNC_PATTERN:byte(k - INIT_PATTERN_OFFSET) then return false end
  end
  return true
end

-- The system's framing of one direction's bytes s[0, total), which begin
-- where a unit begins (the start of the stream, or where the last call
-- stopped): the units in order, each {kind = "packet" | "misframed" |
-- "init", from = first byte it takes, at = first byte shown, n = bytes
-- shown, why}, then where to wait and how many bytes more, or nil when
-- every byte is framed.
--
-- As in the system's framer, a unit takes max(4, its length byte) bytes
-- whatever they hold: a length byte in 4..253 makes a packet (its checksum
-- checked and shown), any other one a misframed stretch of 4, 254 or 255
-- bytes. Host to system, an INIT request whose last byte arrives inside a
-- unit ends it there: the bytes before the request are misframed, and the
-- request may have begun in the units before (the system's INIT window
-- spans them, from the end of the last INIT on). So a unit depends on its
-- own bytes and the 24 before it alone, never on what follows it, and the
-- same bytes frame the same way however TCP cut them.
local function frame_units(s, total, to_system)
  local units = {}
  local o = 0
  local window_start = 0  -- an INIT begins no earlier (the end of the last one)
  local wait_at, wait_for = nil, nil
  while o < total do
    local avail = total - o
    local len = avail >= 2 and s:byte(o + 2) or nil
    local complete = len and math.max(HEADER_LENGTH, len) or nil
    local have_end = complete and math.min(o + complete, total) or total
    -- The first INIT (host to system) whose last byte is one of this unit's.
    local q = nil
    if to_system then
      local from = math.max(window_start, o - (INIT_REQUEST_LENGTH - 1))
      local limit = have_end - (INIT_REQUEST_LENGTH - 1)
      if limit > from then q = find_init(s, from, limit) end
    end
    if q then
      if q > o then
        table.insert(units, { kind = "misframed", from = o, at = o, n = q - o,
                              why = "an INIT request starts inside" })
        table.insert(units, { kind = "init", from = q, at = q, n = INIT_REQUEST_LENGTH })
      else
        table.insert(units, { kind = "init", from = o, at = q, n = INIT_REQUEST_LENGTH })
      end
      o = q + INIT_REQUEST_LENGTH
      window_start = o
    elseif not complete then
      wait_at, wait_for = o, DESEGMENT_ONE_MORE_SEGMENT
      break
    elseif avail < complete then
      wait_at, wait_for = o, complete - avail
      break
    elseif len < HEADER_LENGTH or len > MAX_PACKET_LENGTH then
      table.insert(units, { kind = "misframed", from = o, at = o, n = complete,
                            why = "length byte " .. len .. " is outside 4..253" })
      o = o + complete
    else
      table.insert(units, { kind = "packet", from = o, at = o, n = len })
      o = o + len
    end
  end
  -- The bytes end with what may be the first bytes of an INIT: the units
  -- from the one it begins in wait for the rest, so that the request is
  -- framed with the bytes before it, as the system frames it.
  if to_system then
    for p = math.max(window_start, total - (INIT_REQUEST_LENGTH - 1)), (wait_at or total) - 1 do
      if init_may_start(s, p) then
        local k = #units
        while k > 0 and units[k].from > p do k = k - 1 end
        local wait_from = k > 0 and units[k].from or 0
        for i = #units, math.max(k, 1), -1 do units[i] = nil end
        return units, wait_from, p + INIT_REQUEST_LENGTH - total
      end
    end
  end
  return units, wait_at, wait_for
end

---------------------------------------------------------------------------

local function to_system_of(pinfo)
  local server = pinfo.match_uint
  if server == nil or server == 0 then server = PORT end
  if pinfo.dst_port == server and pinfo.src_port ~= server then return true end
  if pinfo.src_port == server and pinfo.dst_port ~= server then return false end
  return pinfo.dst_port == server
end

local function add_root(ctx, root, at, n, direction)
  local item = root:add(proto, ctx.tvb(at, n))
  item:add(f.direction, ctx.tvb(at, n), direction):set_generated()
  return item
end

function proto.dissector(tvb, pinfo, root)
  local total = tvb:len()
  if total == 0 then return 0 end
  local to_system = to_system_of(pinfo)
  local arrow = to_system and "-> " or "<- "
  local direction = to_system and "host to system" or "system to host"
  local ctx = {
    tvb = tvb, data = tvb:raw(0, total), to_system = to_system, book = book_for(pinfo),
    frame = pinfo.number, base = tvb:offset(),
  }
  local lines = {}
  local units, wait_at, wait_for = frame_units(ctx.data, total, to_system)
  for _, unit in ipairs(units) do
    local o, n = unit.at, unit.n
    local item = add_root(ctx, root, o, n, direction)
    local words = {}
    if unit.kind ~= "misframed" then
      describe(ctx, o, n, item, words, false)
    else
      local raw = ctx.data:sub(o + 1, o + n)
      table.insert(words, "MISFRAMED(" .. n .. " bytes)")
      table.insert(words, hex_bytes(raw))
      local bytes_item = item:add(f.misframed, tvb(o, n))
      bytes_item:add_proto_expert_info(ex.misframed, "Bytes that cannot start a packet: " .. unit.why)
    end
    local line = arrow .. table.concat(words, " ")
    item:add(f.summary, tvb(o, n), line):set_generated()
    item:append_text(", " .. line)
    table.insert(lines, line)
  end
  if wait_at then
    pinfo.desegment_offset = wait_at
    pinfo.desegment_len = wait_for
  end
  if #lines > 0 then
    pinfo.cols.protocol = "XelbLink"
    pinfo.cols.info = table.concat(lines, " | ")
  end
  return total
end

DissectorTable.get("tcp.port"):add(PORT, proto)
DissectorTable.get("tcp.port"):add_for_decode_as(proto)

---------------------------------------------------------------------------
-- The device side of a capture written by the program (--capture): a
-- made-up UDP conversation on port 38145 between 127.88.0.1 (the bridge) and
-- 127.88.0.2 (the device library), one datagram per stream event:
--   [0] header version (1) [1] event: 1 open, 2 close, 3 write, 4 read
--   [2] stream kind: 1 DAQX, 2 child [3] status: 0 done, 1 refused
--   [4..7] the library's stream handle [8..11] device type (LSB first)
--   [12..] the device name (open) or the bytes written or read.
-- The bytes of the DAQX stream are packets of the host link (cut anyhow by
-- the library on reads): each whole one is decoded as above.

local DEVICE_PORT = 38145
local DEVICE_HEADER_LENGTH = 12
local device_events = { [1] = "open", [2] = "close", [3] = "write", [4] = "read" }
local device_kinds = { [0] = "unknown", [1] = "DAQX", [2] = "child" }
local device_statuses = { [0] = "done", [1] = "refused" }

local dev = Proto("xelbdev", "XelbDevMgrX Device Side")
local df = {
  version = ProtoField.uint8("xelbdev.version", "Header version", base.DEC),
  event = ProtoField.uint8("xelbdev.event", "Event", base.DEC, device_events),
  kind = ProtoField.uint8("xelbdev.kind", "Stream kind", base.DEC, device_kinds),
  status = ProtoField.uint8("xelbdev.status", "Status", base.DEC, device_statuses),
  stream = ProtoField.uint32("xelbdev.stream", "Stream handle", base.DEC),
  device_type = ProtoField.int32("xelbdev.device_type", "Device type", base.DEC),
  direction = ProtoField.string("xelbdev.direction", "Direction"),
  name = ProtoField.string("xelbdev.name", "Device name"),
  bytes = ProtoField.bytes("xelbdev.bytes", "Bytes"),
  length = ProtoField.uint32("xelbdev.length", "Byte count", base.DEC),
  partial = ProtoField.bytes("xelbdev.partial", "Part of a packet"),
  summary = ProtoField.string("xelbdev.summary", "Summary"),
}
dev.fields = {}
for _, field in pairs(df) do table.insert(dev.fields, field) end

-- The DAQX bytes at [at, at + n) of tvb as packets; a stretch that is not a
-- whole packet (a read cut inside one) is shown as a part. Returns the words.
local function describe_daqx(tvb, pinfo, tree, at, n, to_system)
  local s = tvb:raw(at, n)
  local ctx = {
    tvb = tvb(at, n):tvb(), data = s, to_system = to_system,
    book = { controller = nil, children = {}, opens = {}, closes = {} },
    frame = pinfo.number, base = at,
  }
  local lines = {}
  local o = 0
  while o < n do
    local len = (n - o >= 2) and s:byte(o + 2) or nil
    if len and len >= HEADER_LENGTH and len <= MAX_PACKET_LENGTH and o + len <= n then
      local item = tree:add(proto, ctx.tvb(o, len))
      local words = {}
      describe(ctx, o, len, item, words, true)
      local line = (to_system and "-> " or "<- ") .. table.concat(words, " ")
      item:append_text(", " .. line)
      table.insert(lines, line)
      o = o + len
    else
      tree:add(df.partial, ctx.tvb(o, n - o))
      table.insert(lines, "PART(" .. (n - o) .. " bytes)=" .. hex_bytes(s:sub(o + 1, n)))
      o = n
    end
  end
  return table.concat(lines, " | ")
end

function dev.dissector(tvb, pinfo, root)
  local total = tvb:len()
  if total < DEVICE_HEADER_LENGTH then return 0 end
  local event = tvb(1, 1):uint()
  local kind = tvb(2, 1):uint()
  local status = tvb(3, 1):uint()
  local stream = tvb(4, 4):le_uint()
  local device_type = tvb(8, 4):le_int()
  local to_device = event ~= 4
  local tree = root:add(dev, tvb())
  tree:add(df.version, tvb(0, 1))
  tree:add(df.event, tvb(1, 1))
  tree:add(df.kind, tvb(2, 1))
  tree:add(df.status, tvb(3, 1))
  tree:add_le(df.stream, tvb(4, 4))
  tree:add_le(df.device_type, tvb(8, 4))
  tree:add(df.direction, tvb(1, 1), to_device and "system to device" or "device to system")
      :set_generated()
  local n = total - DEVICE_HEADER_LENGTH
  local words = { "DEV", device_events[event] or ("event " .. event),
                  device_kinds[kind] or ("kind " .. kind), "stream=" .. stream,
                  "type=" .. device_type }
  if status ~= 0 then table.insert(words, "REFUSED") end
  if event == 1 then
    local name = n > 0 and tvb:raw(DEVICE_HEADER_LENGTH, n) or ""
    if n > 0 then tree:add(df.name, tvb(DEVICE_HEADER_LENGTH, n), name) end
    table.insert(words, "name=\"" .. printable(name) .. "\"")
  elseif event == 3 or event == 4 then
    tree:add(df.length, tvb(1, 1), n):set_generated()
    if n > 0 then
      tree:add(df.bytes, tvb(DEVICE_HEADER_LENGTH, n))
      if kind == 1 then
        table.insert(words, "(" .. n .. " bytes) " ..
            describe_daqx(tvb, pinfo, tree, DEVICE_HEADER_LENGTH, n, to_device))
      else
        local raw = tvb:raw(DEVICE_HEADER_LENGTH, n)
        table.insert(words, "data(" .. n .. ")=" .. hex_bytes(raw) .. " \"" .. printable(raw) .. "\"")
      end
    end
  end
  local line = table.concat(words, " ")
  tree:add(df.summary, tvb(), line):set_generated()
  tree:append_text(", " .. line)
  pinfo.cols.protocol = "XelbDev"
  pinfo.cols.info = line
  return total
end

DissectorTable.get("udp.port"):add(DEVICE_PORT, dev)
