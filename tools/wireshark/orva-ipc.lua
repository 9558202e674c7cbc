-- Wireshark dissector for the orva-ipc protocol: the request lines a client sends to the device's
-- IPC server, the server's replies, the events the server sends to a client's event port and the
-- client's one-word answers, all UDP on loopback.
--
-- Requests and events are found by their prefix "orva:ipc:", on any port; replies and answers by
-- the request or event they travel back for, so the capture must hold that. The server's port
-- (1901, a preference) only tells a request from an event whose name happens to be a command word.
-- Answers are paired by the rules of docs/PROTOCOL.md ("Pairing answers in a capture"), the same
-- as orva-ipc monitor's; tests/data holds the captures both are checked against.
--
-- Install: copy to ~/.local/lib/wireshark/plugins/ (or the system's Lua plugin directory, shown
-- under Help > About > Folders), or load it once: tshark -X lua_script:orva-ipc.lua -r FILE.
-- A datagram on a port that another dissector claims (1900 for client 0, or an ephemeral port
-- that Wireshark gives to another protocol) needs "Try heuristic sub-dissectors first" in the
-- UDP preferences (tshark -o udp.try_heuristic_first:TRUE): set it always.

local proto = Proto("orva-ipc", "Orva IPC")

local REQUEST_PREFIX = "orva:ipc:1.0:"
local EVENT_PREFIX = "orva:ipc:"

proto.prefs.server_port = Pref.uint("Server port", 1901,
    "The port the server takes requests on; a datagram to it is a request")
proto.prefs.wait_ms = Pref.uint("Reply wait (ms)", 15000,
    "How long clients wait; replies and answers later than this are marked late")

local channels = {[1] = "request", [2] = "reply", [3] = "event", [4] = "answer"}
local led_patterns = {["o*"] = "pattern O", ["s*"] = "pattern S", ["f*"] = "pattern F",
                      ["b*"] = "pattern B", [""] = "off"}

local f = {
    channel = ProtoField.uint8("orva-ipc.channel", "Channel", base.DEC, channels),
    prefix = ProtoField.string("orva-ipc.prefix", "Frame prefix"),
    command = ProtoField.string("orva-ipc.command", "Command"),
    client_id = ProtoField.int32("orva-ipc.client_id", "Client id"),
    event_port = ProtoField.int32("orva-ipc.event_port", "Event port (1900 + client id)"),
    key = ProtoField.string("orva-ipc.key", "Key"),
    value = ProtoField.string("orva-ipc.value", "Value"),
    time = ProtoField.string("orva-ipc.time", "System time"),
    time_utc = ProtoField.bool("orva-ipc.time.utc", "UTC"),
    log_level = ProtoField.int32("orva-ipc.log.level", "Log level"),
    log_text = ProtoField.string("orva-ipc.log.text", "Log text"),
    status = ProtoField.uint32("orva-ipc.status", "Status"),
    process_id = ProtoField.uint32("orva-ipc.process_id", "Process id"),
    led_number = ProtoField.string("orva-ipc.led.number", "LED"),
    led_pattern = ProtoField.string("orva-ipc.led.pattern", "LED pattern"),
    emitted = ProtoField.string("orva-ipc.emitted", "Event to emit"),
    config_name = ProtoField.string("orva-ipc.config_name", "Configuration name"),
    restart = ProtoField.string("orva-ipc.restart", "Restart"),
    ntp_result = ProtoField.string("orva-ipc.ntp.result", "NTP update result"),
    sd_event = ProtoField.string("orva-ipc.sd.event", "SD-card event"),
    net_event = ProtoField.string("orva-ipc.net.event", "Network-configuration event"),
    net_detail = ProtoField.string("orva-ipc.net.detail", "Detail"),
    argument = ProtoField.string("orva-ipc.argument", "Argument"),
    reply_result = ProtoField.string("orva-ipc.reply.result", "Result"),
    reply_word = ProtoField.string("orva-ipc.reply.word", "Reply word"),
    reply_text = ProtoField.string("orva-ipc.reply.text", "Reply text"),
    reply_value = ProtoField.string("orva-ipc.reply.value", "Value"),
    event_version = ProtoField.string("orva-ipc.event.version", "Version"),
    event_version_value = ProtoField.uint16("orva-ipc.event.version_value", "Version value",
                                            base.HEX),
    event_name = ProtoField.string("orva-ipc.event.name", "Event name"),
    event_argument = ProtoField.string("orva-ipc.event.argument", "Argument"),
    answer = ProtoField.string("orva-ipc.answer", "Answer"),
    request_in = ProtoField.framenum("orva-ipc.request_in", "Answers frame"),
    answered_in = ProtoField.framenum("orva-ipc.answered_in", "Answered in frame"),
    took = ProtoField.double("orva-ipc.took", "Took (ms)"),
    unanswered = ProtoField.string("orva-ipc.unanswered", "Never answered"),
    malformed = ProtoField.string("orva-ipc.malformed", "Malformed"),
}
proto.fields = {}
for _, field in pairs(f) do
    table.insert(proto.fields, field)
end

local e_malformed = ProtoExpert.new("orva-ipc.malformed.expert", "Malformed orva-ipc datagram",
                                    expert.group.MALFORMED, expert.severity.ERROR)
local e_late = ProtoExpert.new("orva-ipc.late", "Answered after the clients' wait",
                               expert.group.RESPONSE_CODE, expert.severity.WARN)
local e_failure = ProtoExpert.new("orva-ipc.failure", "The request failed",
                                  expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_unknown = ProtoExpert.new("orva-ipc.unknown", "Not a line this system sends",
                                  expert.group.PROTOCOL, expert.severity.NOTE)
local e_time = ProtoExpert.new("orva-ipc.time", "Time stamp that gives no duration",
                               expert.group.SEQUENCE, expert.severity.WARN)
local e_unanswered = ProtoExpert.new("orva-ipc.unanswered.expert", "Never answered",
                                     expert.group.SEQUENCE, expert.severity.NOTE)
proto.experts = {e_malformed, e_late, e_failure, e_unknown, e_time, e_unanswered}

-- What the first pass learnt, kept for later passes and for the other side of each exchange.
local frames = {}      -- frame number -> {channel, asked (frame), took (ms), keys}
local open = {}        -- "asker>answerer" -> list of {frame, time, keys, channel}
local waiting_on = {}  -- answerer -> {["asker>answerer"] = true}: the channels open towards it
local event_ports = {} -- port -> client id, from register lines
local MAX_OPEN = 64    -- per channel; any local process may send anything
-- The last second a stamp may show (9999-12-31T23:59:59Z); those later or before 1970 give no
-- duration.
local LAST_SECOND = 253402300799

function proto.init()
    frames = {}
    open = {}
    waiting_on = {}
    event_ports = {}
end

local function endpoint(address, port)
    return tostring(address) .. ":" .. tostring(port)
end

local function starts_with(text, prefix)
    return text:sub(1, #prefix) == prefix
end

-- Splits `text` at colons into {text, offset} pieces; offsets count from `base`.
local function split(text, base)
    local fields = {}
    local start = 1
    while true do
        local colon = text:find(":", start, true)
        if not colon then
            table.insert(fields, {text:sub(start), base + start - 1})
            return fields
        end
        table.insert(fields, {text:sub(start, colon - 1), base + start - 1})
        start = colon + 1
    end
end

-- The ranges of the numbers in request lines: what the client's types can hold.
local INT32 = {-2147483648, 2147483647}
local UINT32 = {0, 4294967295}
local EVENT_PORT = {-2147483648 + 1900, 2147483647 + 1900}  -- the sum id + 1900, unreduced

-- The whole decimal number `text` within `range`; nil and why not otherwise. Digits are counted
-- before converting, since Lua's numbers lose exactness (or become inf) far sooner than a
-- 400-digit field ends.
local function whole_number(text, range)
    local pattern = range[1] < 0 and "^%-?%d+$" or "^%d+$"
    if not text:match(pattern) then
        return nil, "is not a number"
    end
    local digits = text:gsub("^%-", ""):gsub("^0+(%d)", "%1")
    local value = #digits <= 12 and tonumber(text) or nil
    if not value or value < range[1] or value > range[2] then
        return nil, string.format("is out of range (%.0f to %.0f)", range[1], range[2])
    end
    return value
end

-- The value of the decimal digits at the start of `text`; 0 without digits or above `limit`.
local function leading_number(text, limit)
    local digits = text:match("^%d+")
    if not digits then
        return 0
    end
    local value = tonumber(digits)
    if not value or value > limit then
        return 0
    end
    return value
end

local Dissection = {}
Dissection.__index = Dissection

local function new_dissection(tvb, pinfo, tree)
    local self = setmetatable({}, Dissection)
    self.tvb = tvb
    self.pinfo = pinfo
    self.text = tvb:raw()
    self.root = tree:add(proto, tvb())
    self.summary = ""
    return self
end

-- The bytes [offset, offset + length) of the datagram, for highlighting a field.
function Dissection:range(offset, length)
    local size = self.tvb:len()
    if offset >= size then
        return self.tvb(size - 1, 1)
    end
    if length <= 0 then
        return self.tvb(offset, 1)
    end
    return self.tvb(offset, math.min(length, size - offset))
end

function Dissection:add(field, piece, value, tree)
    local item = (tree or self.root):add(field, self:range(piece[2], #piece[1]),
                                         value == nil and piece[1] or value)
    return item
end

function Dissection:malformed(why, item)
    self.root:add(f.malformed, self.tvb(), why)
    ;(item or self.root):add_proto_expert_info(e_malformed, why)
    self.summary = self.summary .. " [malformed: " .. why .. "]"
end

function Dissection:need(fields, count, what)
    if #fields < count then
        self:malformed(what)
        return false
    end
    return true
end

-- A number field; one that is no number or out of `range` is shown as text, flagged malformed.
-- `shown`, when given, maps the number to the field's value.
function Dissection:number(piece, field, range, what, shown)
    local value, problem = whole_number(piece[1], range)
    if value == nil then
        local text = #piece[1] > 24 and piece[1]:sub(1, 24) .. "..." or piece[1]
        self:malformed(what .. " " .. problem .. ": '" .. text .. "'")
        return nil
    end
    self:add(field, piece, shown and shown(value) or value)
    return value
end

-- --- requests ------------------------------------------------------------------------------------

local requests = {}

requests["register"] = function(d, fields)
    if not d:need(fields, 3, "register needs a client id and an event port") then return end
    local id = d:number(fields[2], f.client_id, INT32, "the client id")
    local port = d:number(fields[3], f.event_port, EVENT_PORT, "the event port")
    if id and port then
        event_ports[port % 65536] = id
        -- Whoever listened there before is gone: its events will never be answered.
        d.registers = endpoint(d.pinfo.src, port % 65536)
    end
end

requests["unregister"] = function(d, fields)
    if not d:need(fields, 2, "unregister needs a client id") then return end
    d:number(fields[2], f.client_id, INT32, "the client id")
end

requests["get"] = function(d, fields, keys)
    for i = 2, #fields do
        d:add(f.key, fields[i])
        table.insert(keys, fields[i][1])
    end
end

requests["set"] = function(d, fields, keys)
    -- A field without "=" belongs to the value before it, whose colon the line could not protect.
    local pairs_ = {}
    for i = 2, #fields do
        local piece = fields[i]
        local equals = piece[1]:find("=", 1, true)
        if equals then
            table.insert(pairs_, {key = {piece[1]:sub(1, equals - 1), piece[2]},
                                  value = {piece[1]:sub(equals + 1), piece[2] + equals}})
        elseif #pairs_ > 0 then
            local last = pairs_[#pairs_].value
            last[1] = last[1] .. ":" .. piece[1]
        else
            d:malformed("set field without '=': '" .. piece[1] .. "'")
            return
        end
    end
    for _, pair in ipairs(pairs_) do
        local item = d:add(f.key, pair.key)
        d:add(f.value, pair.value, nil, item)
        if pair.key[1] == "Time" then
            local utc = pair.value[1]:sub(-1) == "Z"
            local time = d:add(f.time, pair.value, nil, item)
            time:add(f.time_utc, d:range(pair.value[2], #pair.value[1]), utc)
            if not pair.value[1]:match("^%d%d%d%d%-%d%d%-%d%dT%d%d%+%d%d%+%d%dZ?$") then
                d:malformed("time not as YYYY-MM-DDTHH+MM+SS[Z]", time)
            end
        end
        table.insert(keys, pair.key[1])
    end
end

requests["log"] = function(d, fields)
    if not d:need(fields, 3, "log needs a level and a text") then return end
    d:number(fields[2], f.log_level, INT32, "the log level")
    -- The text runs to the end, colons included.
    local start = fields[3][2]
    d:add(f.log_text, {d.text:sub(start + 1), start})
end

requests["status"] = function(d, fields)
    if not d:need(fields, 4, "status needs a status, a client id and a process id") then return end
    d:number(fields[2], f.status, UINT32, "the status")
    -- Unsigned here, unlike in register: client id -1 travels as 4294967295, shown as -1.
    d:number(fields[3], f.client_id, UINT32, "the client id", function(value)
        return value >= 2147483648 and value - 4294967296 or value
    end)
    d:number(fields[4], f.process_id, UINT32, "the process id")
end

requests["led"] = function(d, fields)
    if not d:need(fields, 3, "led needs an LED number and a pattern") then return end
    d:add(f.led_number, fields[2])
    local start = fields[3][2]
    local pattern = d.text:sub(start + 1)
    local item = d:add(f.led_pattern, {pattern, start})
    item:append_text(" (" .. (led_patterns[pattern] or "unknown") .. ")")
    if not led_patterns[pattern] then
        item:add_proto_expert_info(e_unknown, "LED pattern this system does not send")
    end
end

requests["emitevent"] = function(d, fields)
    if not d:need(fields, 2, "emitevent needs an event name") then return end
    local name = fields[2][1]
    d:add(f.emitted, fields[2])
    if name == "" then
        d:malformed("emitevent without an event name")
    end
    if (name == "configurationLoaded" or name == "configurationUnloaded") and #fields >= 3 then
        local start = fields[3][2]
        d:add(f.config_name, {d.text:sub(start + 1), start})
        return
    end
    for i = 3, #fields do
        d:add(f.argument, fields[i])
    end
end

requests["restart"] = function(d, fields)
    if #fields == 1 then
        d.root:add(f.restart, d:range(#REQUEST_PREFIX, 7), "plain")
    elseif #fields == 2 and fields[2][1] == "system" then
        d:add(f.restart, fields[2])
    else
        d:malformed("restart takes nothing or 'system'")
    end
end

requests["ntp"] = function(d, fields)
    if #fields ~= 3 or fields[2][1] ~= "update" or
        (fields[3][1] ~= "success" and fields[3][1] ~= "failure") then
        d:malformed("ntp takes update:success or update:failure")
        return
    end
    d:add(f.ntp_result, fields[3])
end

requests["sd"] = function(d, fields)
    if not d:need(fields, 2, "sd needs an event word") then return end
    d:add(f.sd_event, fields[2])
end

requests["net"] = function(d, fields)
    if not d:need(fields, 2, "net needs an event word") then return end
    d:add(f.net_event, fields[2])
    if #fields >= 3 then
        local start = fields[3][2]
        d:add(f.net_detail, {d.text:sub(start + 1), start})
    end
end

local function dissect_request(d)
    local keys = {}
    if not starts_with(d.text, REQUEST_PREFIX) then
        d:malformed("no frame prefix " .. REQUEST_PREFIX)
        return keys
    end
    d.root:add(f.prefix, d:range(0, #REQUEST_PREFIX), REQUEST_PREFIX)
    local fields = split(d.text:sub(#REQUEST_PREFIX + 1), #REQUEST_PREFIX)
    local command = fields[1][1]
    d:add(f.command, fields[1])
    d.summary = command
    local handler = requests[command]
    if handler then
        handler(d, fields, keys)
    else
        for i = 2, #fields do
            d:add(f.argument, fields[i])
        end
        d.root:add_proto_expert_info(e_unknown, "command this system does not send")
    end
    return keys
end

-- --- replies, events, answers ----------------------------------------------------------------

local function dissect_reply(d, keys)
    local text = d.text
    local success = (#text >= 2 and starts_with(text, "OK")) or
                    (#text >= 9 and starts_with(text, "UNHANDLED"))
    local first_end = text:find("\r\n", 1, true)
    local head = first_end and text:sub(1, first_end - 1) or text
    local word = head:match("^[^ ]*")
    d.root:add(f.reply_result, d:range(0, #text), success and "success" or "failure")
    d:add(f.reply_word, {word, 0})
    if #head > #word then
        d:add(f.reply_text, {head:sub(#word + 2), #word + 1})
    end
    d.summary = word
    if text == "" then
        d:malformed("empty reply: the client takes it for none and waits on")
        return
    end
    if not success then
        d.root:add_proto_expert_info(e_failure, "reply '" .. head .. "'")
        return
    end
    if not first_end then
        return
    end
    -- Values, each closed by CR LF, in the order of the request's keys.
    local start = first_end + 2
    local index = 1
    while true do
        local stop = text:find("\r\n", start, true)
        if not stop then
            break
        end
        local value = {text:sub(start, stop - 1), start - 1}
        local item = d:add(f.reply_value, value)
        if keys and keys[index] then
            item:set_text("Value of " .. keys[index] .. ": " .. value[1])
        end
        index = index + 1
        start = stop + 2
    end
    if keys and #keys > 0 and index - 1 < #keys then
        d:malformed(string.format("%d values for %d keys", index - 1, #keys))
    end
    if start <= #text and (not keys or index - 1 < #keys) then
        d:malformed("value not closed by CR LF")
    end
end

local function split_arguments(rest, base, take)
    if rest == "" then
        return
    end
    if rest:sub(1, 1) == "@" then
        take(rest:sub(2), base + 1)
        return
    end
    local start = 1
    while true do
        local colon = rest:find(":", start, true)
        if not colon then
            take(rest:sub(start), base + start - 1)
            return
        end
        take(rest:sub(start, colon - 1), base + start - 1)
        start = colon + 1
        if start > #rest then
            return
        end
        -- A lone "@" at the end is an argument of its own; "@" with more after it takes the rest.
        if #rest - start + 1 >= 2 and rest:sub(start, start) == "@" then
            take(rest:sub(start + 1), base + start)
            return
        end
    end
end

local function dissect_event(d)
    local text = d.text
    if #text <= #EVENT_PREFIX then
        d:malformed("nothing after the prefix: not an event, the client answers ERROR")
        return
    end
    d.root:add(f.prefix, d:range(0, #EVENT_PREFIX), EVENT_PREFIX)
    local colon = text:find(":", #EVENT_PREFIX + 1, true)
    if not colon then
        d:malformed("no colon after the version: not an event, the client answers ERROR")
        return
    end
    local version = text:sub(#EVENT_PREFIX + 1, colon - 1)
    local value
    local dot = version:find(".", 1, true)
    if dot then
        value = leading_number(version:sub(1, dot - 1), 255) * 256 +
                leading_number(version:sub(dot + 1), 255)
    else
        value = leading_number(version, 65535)
    end
    local item = d:add(f.event_version, {version, #EVENT_PREFIX})
    item:add(f.event_version_value, d:range(#EVENT_PREFIX, #version), value)
    local rest = text:sub(colon + 1)
    local name_end = rest:find(":", 1, true)
    local name = name_end and rest:sub(1, name_end - 1) or rest
    d:add(f.event_name, {name, colon})
    d.summary = name
    if name_end then
        split_arguments(rest:sub(name_end + 1), colon + name_end, function(argument, offset)
            d:add(f.event_argument, {argument, offset})
        end)
    end
end

local function dissect_answer(d)
    d:add(f.answer, {d.text, 0})
    d.summary = d.text
    if d.text ~= "OK" and d.text ~= "UNHANDLED" and d.text ~= "ERROR" then
        d:malformed("an answer is OK, UNHANDLED or ERROR")
    end
end

-- --- classification and pairing --------------------------------------------------------------

local function command_word(text)
    if not starts_with(text, REQUEST_PREFIX) then
        return nil
    end
    return text:sub(#REQUEST_PREFIX + 1):match("^[^:]*")
end

-- The channel of a datagram seen for the first time; nil when it is not the protocol's.
local function classify(pinfo, text, back)
    local waiting = open[back]
    if pinfo.dst_port == proto.prefs.server_port then
        return 1
    end
    if waiting and #waiting > 0 and not starts_with(text, EVENT_PREFIX) then
        return waiting[1].channel == 1 and 2 or 4
    end
    if not starts_with(text, EVENT_PREFIX) then
        return nil
    end
    if event_ports[pinfo.dst_port] then
        return 3
    end
    local word = command_word(text)
    if word and requests[word] then
        return 1
    end
    return 3
end

local function usable_time(seconds)
    return seconds >= 0 and seconds <= LAST_SECOND
end

-- A register names its listener's port: events still open towards it will never be answered, and
-- the next answer from there is for an event sent to the new listener.
local function close_events_to(listener, register_frame)
    for key in pairs(waiting_on[listener] or {}) do
        for _, asked in ipairs(open[key] or {}) do
            frames[asked.frame].unanswered =
                "its client registered again in frame " .. register_frame
        end
        open[key] = nil
    end
    waiting_on[listener] = nil
end

local function remember(pinfo, channel, keys, registers)
    local now = pinfo.abs_ts
    local number = pinfo.number
    local info = {channel = channel, keys = keys}
    frames[number] = info
    local here = endpoint(pinfo.src, pinfo.src_port)
    local there = endpoint(pinfo.dst, pinfo.dst_port)
    if registers then
        close_events_to(registers, number)
    end
    if channel == 1 or channel == 3 then
        local key = here .. ">" .. there
        local queue = open[key] or {}
        open[key] = queue
        waiting_on[there] = waiting_on[there] or {}
        waiting_on[there][key] = true
        -- The client has given up on what waited longer than its wait: a reply now is for this.
        local wait = proto.prefs.wait_ms / 1000
        while #queue > 0 and (now - queue[1].time > wait or #queue >= MAX_OPEN) do
            local old = table.remove(queue, 1)
            frames[old.frame].unanswered = "none within " .. proto.prefs.wait_ms .. " ms"
        end
        table.insert(queue, {frame = number, time = now, keys = keys, channel = channel})
    else
        local queue = open[there .. ">" .. here]
        if queue and #queue > 0 then
            local asked = table.remove(queue, 1)
            info.asked = asked.frame
            info.keys = asked.keys
            if not usable_time(now) or not usable_time(asked.time) then
                info.time_problem = "a time stamp before 1970 or after 9999: no duration"
            elseif now < asked.time then
                info.time_problem = "stamped before what it answers: no duration"
            else
                info.took = math.floor((now - asked.time) * 1000000 + 0.5) / 1000
            end
            frames[asked.frame].answered = number
        end
    end
    return info
end

local function dissect(tvb, pinfo, tree)
    local text = tvb:raw()
    local info = frames[pinfo.number]
    if not info then
        local back = endpoint(pinfo.dst, pinfo.dst_port) .. ">" .. endpoint(pinfo.src, pinfo.src_port)
        local channel = classify(pinfo, text, back)
        if not channel then
            return false
        end
        info = {channel = channel}
        if channel == 2 or channel == 4 then
            info = remember(pinfo, channel, nil)
        end
    end

    local d = new_dissection(tvb, pinfo, tree)
    d.root:add(f.channel, d:range(0, tvb:len()), info.channel)
    local ok, problem = pcall(function()
        if info.channel == 1 then
            local keys = dissect_request(d)
            if not frames[pinfo.number] then
                info = remember(pinfo, 1, keys, d.registers)
            end
        elseif info.channel == 2 then
            dissect_reply(d, info.keys)
        elseif info.channel == 3 then
            dissect_event(d)
            if not frames[pinfo.number] then
                info = remember(pinfo, 3, nil)
            end
        else
            dissect_answer(d)
        end
    end)
    if not ok then
        d:malformed("cannot be taken apart: " .. tostring(problem))
        if not frames[pinfo.number] then
            remember(pinfo, info.channel, nil)
        end
    end
    if info.asked then
        d.root:add(f.request_in, info.asked)
        if info.took then
            local took = d.root:add(f.took, info.took)
            took:set_generated()
            if info.took > proto.prefs.wait_ms then
                took:add_proto_expert_info(e_late, string.format("after %.3f ms", info.took))
            end
        end
    end
    if not usable_time(pinfo.abs_ts) then
        d.root:add_proto_expert_info(e_time, "a time stamp before 1970 or after 9999")
    elseif info.time_problem then
        d.root:add_proto_expert_info(e_time, info.time_problem)
    end
    if info.answered then
        d.root:add(f.answered_in, info.answered)
    elseif info.unanswered then
        local item = d.root:add(f.unanswered, d:range(0, tvb:len()), info.unanswered)
        item:set_generated()
        item:add_proto_expert_info(e_unanswered, info.unanswered)
    end
    pinfo.cols.protocol = "ORVA-IPC"
    pinfo.cols.info = channels[info.channel] .. ": " .. d.summary
    return true
end

local function heuristic(tvb, pinfo, tree)
    -- UDP offers no empty datagram to a sub-dissector; the monitor shows those.
    if tvb:len() == 0 then
        return false
    end
    local ok, claimed = pcall(dissect, tvb, pinfo, tree)
    if not ok then
        -- Never let a datagram stop the dissection of the capture.
        local root = tree:add(proto, tvb())
        root:add(f.malformed, tvb(), tostring(claimed))
        root:add_proto_expert_info(e_malformed, tostring(claimed))
        return true
    end
    return claimed
end

proto:register_heuristic("udp", heuristic)
