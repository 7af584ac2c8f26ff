// A desktop portal back end for tests: org.freedesktop.impl.portal.ScreenCast (and, with
// --input, RemoteDesktop) on the session bus, behind the real xdg-desktop-portal front end. It
// casts one PipeWire stream per --monitor, painted one solid colour, and answers each Start as
// the answer file says at that moment:
//   grant    the person allows (a session restored from our own restore data is allowed
//            without asking, whatever the file says)
//   refuse   the person refuses (response 1)
//   silent   the dialog stays open: no answer until the front end closes the request
//   close    (not an answer) the desktop ends every session now, as when the person stops
//            sharing from the desktop; the file then reads "grant"
// Every call is written as a line to the --log file, flushed at once:
//   CreateSession screencast|remotedesktop
//   SelectDevices types=T persist=P restored=0|1
//   SelectSources types=T multiple=M cursor=C persist=P restored=0|1
//   Start asked|restored granted|refused|silent
//   RequestClosed
//   SessionClosed
//   SessionsEndedByDesktop
//   NotifyPointerMotionAbsolute STREAM X Y     (the stream's node, X and Y rounded)
//   NotifyPointerButton BUTTON STATE
//   NotifyPointerAxis DX DY finish=0|1
//   NotifyPointerAxisDiscrete AXIS STEPS
//   NotifyKeyboardKeycode CODE STATE
//   NotifyKeyboardKeysym KEYSYM STATE
// It prints "ready" on standard output once its streams exist and it owns --name.
//
//   tavrel-portal-test-backend --name NAME --log FILE --answer-file FILE [--input]
//       [--colour RRGGBB] --monitor WxH+X+Y [--monitor ...]
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/buffers.h>
#include <systemd/sd-bus.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Monitor {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  std::uint32_t rgb = 0x2060c0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::uint32_t node = SPA_ID_INVALID;
};

struct Backend {
  sd_bus* bus = nullptr;
  std::string logFile;
  std::string answerFile;
  bool input = false;
  std::vector<std::unique_ptr<Monitor>> monitors;
  pw_thread_loop* loop = nullptr;
  pw_core* core = nullptr;
  // Held Start calls of requests left open, by request path.
  std::map<std::string, sd_bus_message*> held;
  std::map<std::string, bool> restored;  // by session path
};

Backend backend;

void say(const std::string& line) {
  std::ofstream out(backend.logFile, std::ios::app);
  out << line << "\n";
  out.flush();
}

std::string answerNow() {
  std::ifstream in(backend.answerFile);
  std::string word;
  in >> word;
  return word.empty() ? "grant" : word;
}

// --- PipeWire: each monitor a stream painted one colour ------------------------------------

void onProcess(void* data) {
  auto* monitor = static_cast<Monitor*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(monitor->stream);
  if (!buffer) return;
  spa_data& block = buffer->buffer->datas[0];
  if (block.data) {
    const int stride = monitor->width * 4;
    auto* bytes = static_cast<std::uint8_t*>(block.data);
    for (int y = 0; y < monitor->height; ++y) {
      for (int x = 0; x < monitor->width; ++x) {
        std::uint8_t* p = bytes + y * stride + x * 4;
        p[0] = monitor->rgb & 0xFF;
        p[1] = (monitor->rgb >> 8) & 0xFF;
        p[2] = (monitor->rgb >> 16) & 0xFF;
        p[3] = 0xFF;
      }
    }
    block.chunk->offset = 0;
    block.chunk->stride = stride;
    block.chunk->size = static_cast<std::uint32_t>(stride * monitor->height);
  }
  pw_stream_queue_buffer(monitor->stream, buffer);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* monitor = static_cast<Monitor*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  std::uint8_t bytes[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const int size = monitor->width * monitor->height * 4;
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(monitor->width * 4), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
  pw_stream_update_params(monitor->stream, params, 1);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state, const char*) {
  auto* monitor = static_cast<Monitor*>(data);
  monitor->node = pw_stream_get_node_id(monitor->stream);
  pw_thread_loop_signal(backend.loop, false);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.process = onProcess;
  return events;
}();

bool startStreams() {
  pw_init(nullptr, nullptr);
  backend.loop = pw_thread_loop_new("portal-test", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(backend.loop), nullptr, 0);
  if (!context || pw_thread_loop_start(backend.loop) < 0) return false;
  pw_thread_loop_lock(backend.loop);
  backend.core = pw_context_connect(context, nullptr, 0);
  if (!backend.core) {
    pw_thread_loop_unlock(backend.loop);
    return false;
  }
  int index = 0;
  for (auto& monitor : backend.monitors) {
    const std::string name = "tavrel-portal-test-" + std::to_string(index++);
    monitor->stream = pw_stream_new(backend.core, name.c_str(),
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                                      name.c_str(), nullptr));
    pw_stream_add_listener(monitor->stream, &monitor->listener, &kStreamEvents, monitor.get());
    std::uint8_t bytes[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    spa_rectangle size{static_cast<std::uint32_t>(monitor->width), static_cast<std::uint32_t>(monitor->height)};
    spa_fraction rate{10, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    pw_stream_connect(monitor->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                      params, 1);
  }
  bool known = false;
  for (int tries = 0; tries < 100 && !known; ++tries) {
    known = true;
    for (auto& monitor : backend.monitors) known = known && monitor->node != SPA_ID_INVALID;
    if (!known) pw_thread_loop_timed_wait(backend.loop, 1);
  }
  pw_thread_loop_unlock(backend.loop);
  return known;
}

// The desktop ends every session, once per "close" written to the answer file.
void endSessionsIfAsked() {
  if (answerNow() != "close") return;
  for (const auto& [path, restored] : backend.restored) {
    sd_bus_emit_signal(backend.bus, path.c_str(), "org.freedesktop.impl.portal.Session", "Closed", "");
  }
  backend.restored.clear();
  say("SessionsEndedByDesktop");
  std::ofstream(backend.answerFile) << "grant\n";
}

// A driver paints when told: ten pictures a second.
void paintTick() {
  pw_thread_loop_lock(backend.loop);
  for (auto& monitor : backend.monitors) pw_stream_trigger_process(monitor->stream);
  pw_thread_loop_unlock(backend.loop);
}

// --- D-Bus ---------------------------------------------------------------------------------

// Reads an a{sv} of options into the facts the log tells.
struct Options {
  std::uint32_t types = 0;
  int multiple = 0;
  std::uint32_t cursor = 0;
  std::uint32_t persist = 0;
  bool restored = false;
};

Options readOptions(sd_bus_message* message) {
  Options options;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return options;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(message, "s", &key);
    const std::string name = key ? key : "";
    if (name == "types") {
      sd_bus_message_read(message, "v", "u", &options.types);
    } else if (name == "multiple") {
      sd_bus_message_read(message, "v", "b", &options.multiple);
    } else if (name == "cursor_mode") {
      sd_bus_message_read(message, "v", "u", &options.cursor);
    } else if (name == "persist_mode") {
      sd_bus_message_read(message, "v", "u", &options.persist);
    } else if (name == "restore_data" && sd_bus_message_enter_container(message, 'v', "(suv)") > 0) {
      const char* vendor = nullptr;
      std::uint32_t version = 0;
      if (sd_bus_message_enter_container(message, 'r', "suv") > 0) {
        sd_bus_message_read(message, "su", &vendor, &version);
        sd_bus_message_skip(message, "v");
        sd_bus_message_exit_container(message);
      }
      options.restored = vendor && std::strcmp(vendor, "tavreltest") == 0 && version == 1;
      sd_bus_message_exit_container(message);
    } else {
      sd_bus_message_skip(message, "v");
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  return options;
}

int requestClose(sd_bus_message* message, void*, sd_bus_error*) {
  const std::string path = sd_bus_message_get_path(message);
  say("RequestClosed");
  if (auto it = backend.held.find(path); it != backend.held.end()) {
    sd_bus_reply_method_return(it->second, "ua{sv}", 2u, 0);
    sd_bus_message_unref(it->second);
    backend.held.erase(it);
  }
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kRequestVtable[] = {SD_BUS_VTABLE_START(0),
                                        SD_BUS_METHOD("Close", "", "", requestClose, SD_BUS_VTABLE_UNPRIVILEGED),
                                        SD_BUS_VTABLE_END};

int sessionClose(sd_bus_message* message, void*, sd_bus_error*) {
  say("SessionClosed");
  backend.restored.erase(sd_bus_message_get_path(message));
  return sd_bus_reply_method_return(message, "");
}

int sessionVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Close", "", "", sessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0), SD_BUS_PROPERTY("version", "u", sessionVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The request object lives for the call; the session's for the session.
void exportRequest(const char* handle) { sd_bus_add_object_vtable(backend.bus, nullptr, handle, "org.freedesktop.impl.portal.Request", kRequestVtable, nullptr); }

int createSession(sd_bus_message* message, void*, sd_bus_error*) {
  const char* handle = nullptr;
  const char* session = nullptr;
  const char* app = nullptr;
  sd_bus_message_read(message, "oos", &handle, &session, &app);
  const bool remote = std::strcmp(sd_bus_message_get_interface(message), "org.freedesktop.impl.portal.RemoteDesktop") == 0;
  say(std::string("CreateSession ") + (remote ? "remotedesktop" : "screencast"));
  sd_bus_add_object_vtable(backend.bus, nullptr, session, "org.freedesktop.impl.portal.Session", kSessionVtable,
                           nullptr);
  backend.restored[session] = false;
  return sd_bus_reply_method_return(message, "ua{sv}", 0u, 0);
}

int selectDevices(sd_bus_message* message, void*, sd_bus_error*) {
  const char* handle = nullptr;
  const char* session = nullptr;
  const char* app = nullptr;
  sd_bus_message_read(message, "oos", &handle, &session, &app);
  const Options options = readOptions(message);
  if (options.restored) backend.restored[session] = true;
  say("SelectDevices types=" + std::to_string(options.types) + " persist=" + std::to_string(options.persist) +
      " restored=" + std::to_string(options.restored ? 1 : 0));
  return sd_bus_reply_method_return(message, "ua{sv}", 0u, 0);
}

int selectSources(sd_bus_message* message, void*, sd_bus_error*) {
  const char* handle = nullptr;
  const char* session = nullptr;
  const char* app = nullptr;
  sd_bus_message_read(message, "oos", &handle, &session, &app);
  const Options options = readOptions(message);
  if (options.restored) backend.restored[session] = true;
  say("SelectSources types=" + std::to_string(options.types) + " multiple=" + std::to_string(options.multiple) +
      " cursor=" + std::to_string(options.cursor) + " persist=" + std::to_string(options.persist) +
      " restored=" + std::to_string(options.restored ? 1 : 0));
  return sd_bus_reply_method_return(message, "ua{sv}", 0u, 0);
}

int appendGranted(sd_bus_message* reply) {
  int r = sd_bus_message_append(reply, "u", 0u);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "streams");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "a(ua{sv})");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ua{sv})");
  int index = 0;
  for (auto& monitor : backend.monitors) {
    const std::string id = "monitor-" + std::to_string(index++);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ua{sv}");
    if (r >= 0) {
      r = sd_bus_message_append(reply, "ua{sv}", monitor->node, 4, "position", "(ii)", monitor->x, monitor->y, "size",
                                "(ii)", monitor->width, monitor->height, "source_type", "u", 1u, "id", "s",
                                id.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0 && backend.input) r = sd_bus_message_append(reply, "{sv}", "devices", "u", 3u);
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "persist_mode", "u", 2u);
  if (r >= 0) {
    r = sd_bus_message_append(reply, "{sv}", "restore_data", "(suv)", "tavreltest", 1u, "s", "monitors");
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int start(sd_bus_message* message, void*, sd_bus_error*) {
  const char* handle = nullptr;
  const char* session = nullptr;
  const char* app = nullptr;
  const char* parent = nullptr;
  sd_bus_message_read(message, "ooss", &handle, &session, &app, &parent);
  const bool restored = backend.restored[session];
  const std::string answer = restored ? "grant" : answerNow();
  const std::string how = restored ? "restored" : "asked";
  if (answer == "refuse") {
    say("Start " + how + " refused");
    return sd_bus_reply_method_return(message, "ua{sv}", 1u, 0);
  }
  if (answer == "silent") {
    say("Start " + how + " silent");
    exportRequest(handle);
    backend.held[handle] = sd_bus_message_ref(message);
    return 1;
  }
  say("Start " + how + " granted");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(message, &reply);
  if (r >= 0) r = appendGranted(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int notify(sd_bus_message* message, void*, sd_bus_error*) {
  const std::string member = sd_bus_message_get_member(message);
  const char* session = nullptr;
  sd_bus_message_read(message, "o", &session);
  bool finish = false;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* key = nullptr;
      int value = 0;
      sd_bus_message_read(message, "s", &key);
      if (key && std::strcmp(key, "finish") == 0 && sd_bus_message_read(message, "v", "b", &value) >= 0) {
        finish = value != 0;
      } else {
        sd_bus_message_skip(message, "v");
      }
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
  }
  std::string line = member;
  if (member == "NotifyPointerMotionAbsolute") {
    std::uint32_t stream = 0;
    double x = 0;
    double y = 0;
    sd_bus_message_read(message, "udd", &stream, &x, &y);
    line += " " + std::to_string(stream) + " " + std::to_string(std::lround(x)) + " " + std::to_string(std::lround(y));
  } else if (member == "NotifyPointerAxis") {
    double dx = 0;
    double dy = 0;
    sd_bus_message_read(message, "dd", &dx, &dy);
    char text[96];
    std::snprintf(text, sizeof text, " %g %g finish=%d", dx, dy, finish ? 1 : 0);
    line += text;
  } else if (member == "NotifyPointerAxisDiscrete") {
    std::uint32_t axis = 0;
    std::int32_t steps = 0;
    sd_bus_message_read(message, "ui", &axis, &steps);
    line += " " + std::to_string(axis) + " " + std::to_string(steps);
  } else {
    std::int32_t code = 0;
    std::uint32_t state = 0;
    sd_bus_message_read(message, "iu", &code, &state);
    line += " " + std::to_string(code) + " " + std::to_string(state);
  }
  say(line);
  return sd_bus_reply_method_return(message, "");
}

int constantProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  const std::string name = property;
  std::uint32_t value = 0;
  if (name == "AvailableSourceTypes") value = 1;
  if (name == "AvailableCursorModes") value = 3;
  if (name == "AvailableDeviceTypes") value = 3;
  if (name == "version") value = 4;
  return sd_bus_message_append(reply, "u", value);
}

int remoteVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 2u);
}

const sd_bus_vtable kCastVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", selectSources, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kRemoteVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oosa{sv}", "ua{sv}", selectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerMotion", "oa{sv}dd", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerMotionAbsolute", "oa{sv}udd", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerButton", "oa{sv}iu", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerAxis", "oa{sv}dd", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerAxisDiscrete", "oa{sv}ui", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", remoteVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

bool parseMonitor(const std::string& text, Monitor& monitor) {
  return std::sscanf(text.c_str(), "%dx%d+%d+%d", &monitor.width, &monitor.height, &monitor.x, &monitor.y) == 4 &&
         monitor.width > 0 && monitor.height > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  std::uint32_t rgb = 0x2060c0;
  std::vector<std::string> monitors;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--name" && more) name = argv[++i];
    else if (arg == "--log" && more) backend.logFile = argv[++i];
    else if (arg == "--answer-file" && more) backend.answerFile = argv[++i];
    else if (arg == "--input") backend.input = true;
    else if (arg == "--colour" && more) rgb = static_cast<std::uint32_t>(std::stoul(argv[++i], nullptr, 16));
    else if (arg == "--monitor" && more) monitors.push_back(argv[++i]);
  }
  for (const auto& text : monitors) {
    auto monitor = std::make_unique<Monitor>();
    if (!parseMonitor(text, *monitor)) {
      std::fprintf(stderr, "bad --monitor %s\n", text.c_str());
      return 2;
    }
    monitor->rgb = rgb;
    backend.monitors.push_back(std::move(monitor));
  }
  if (name.empty() || backend.logFile.empty() || backend.monitors.empty()) {
    std::fputs("usage: tavrel-portal-test-backend --name NAME --log FILE --answer-file FILE [--input] "
               "[--colour RRGGBB] --monitor WxH+X+Y ...\n",
               stderr);
    return 2;
  }
  if (!startStreams()) {
    std::fputs("the PipeWire streams were not made\n", stderr);
    return 1;
  }
  if (sd_bus_open_user(&backend.bus) < 0) {
    std::fputs("no session bus\n", stderr);
    return 1;
  }
  const char* objectPath = "/org/freedesktop/portal/desktop";
  sd_bus_add_object_vtable(backend.bus, nullptr, objectPath, "org.freedesktop.impl.portal.ScreenCast", kCastVtable,
                           nullptr);
  if (backend.input) {
    sd_bus_add_object_vtable(backend.bus, nullptr, objectPath, "org.freedesktop.impl.portal.RemoteDesktop",
                             kRemoteVtable, nullptr);
  }
  if (sd_bus_request_name(backend.bus, name.c_str(), 0) < 0) {
    std::fputs("the name was not granted\n", stderr);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    while (sd_bus_process(backend.bus, nullptr) > 0) {
    }
    if (sd_bus_wait(backend.bus, 100'000) < 0) break;
    paintTick();
    endSessionsIfAsked();
    if (sd_bus_is_open(backend.bus) <= 0) break;
  }
  return 0;
}
