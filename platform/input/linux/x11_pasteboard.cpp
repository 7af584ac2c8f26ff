#include "platform/input/linux/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "platform/x11/x11_errors.h"

namespace tavrel {

struct X11Pasteboard::Server {
  struct Command {
    std::function<bool(Server&)> body;
    std::promise<bool> done;
  };
  struct Transfer {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
  };

  std::string displayName;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::promise<bool> ready;
  std::mutex mutex;
  std::deque<Command> commands;
  std::atomic<std::int64_t> changeCount{0};

  // Serving thread only.
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text = 0, textPlainUtf8 = 0, textPlain = 0,
       png = 0, incr = 0, stamp = 0, uriList = 0, readProperty = 0;
  // Selection-owner notices: every takeover of CLIPBOARD by another program counts as a change.
  bool hasFixes = false;
  int fixesEventBase = 0;
  Time ownedSince = CurrentTime;
  bool owner = false;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> items;
  std::list<Transfer> transfers;

  void serve();
  Time serverTime();
  bool takeOwnership();
  void answer(const XSelectionRequestEvent& request);
  void continueTransfer(const XPropertyEvent& event);
  const std::vector<std::uint8_t>* itemFor(Atom target) const;
  void dispatch(XEvent& event);

  // Reads of what another program owns; none when nothing came within the read timeout.
  std::optional<std::vector<std::uint8_t>> convert(Atom target);
  bool waitForEvent(XEvent& event, const std::function<bool(Display*, XEvent&)>& take);
  // The read property's value, deleted from the window as it is taken (which asks an
  // incremental sender for its next piece).
  struct TakenProperty {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    std::unique_ptr<unsigned char, int (*)(void*)> data{nullptr, XFree};
  };
  std::optional<TakenProperty> takeReadProperty();
  std::optional<std::vector<std::uint8_t>> readIncrementally();
  std::optional<std::string> readString();
  std::vector<std::string> types();
};

bool X11Pasteboard::Server::waitForEvent(XEvent& event, const std::function<bool(Display*, XEvent&)>& take) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(Pasteboard::readTimeoutSeconds));
  while (true) {
    if (take(display, event)) return true;
    if (x11ConnectionLost(display)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
  }
}

std::optional<std::vector<std::uint8_t>> X11Pasteboard::Server::readIncrementally() {
  std::vector<std::uint8_t> out;
  const Window self = window;
  const Atom property = readProperty;
  while (true) {
    XEvent event;
    const bool arrived = waitForEvent(event, [self, property](Display* d, XEvent& e) {
      while (XCheckWindowEvent(d, self, PropertyChangeMask, &e)) {
        if (e.xproperty.atom == property && e.xproperty.state == PropertyNewValue) return true;
      }
      return false;
    });
    if (!arrived) return std::nullopt;
    const auto taken = takeReadProperty();
    if (!taken) return std::nullopt;
    // A notice of a value already taken (or of the INCR header) finds no property: wait on.
    if (taken->type == None) continue;
    const std::size_t bytes = taken->format == 8 ? taken->count : 0;
    const bool tooLarge = taken->after > 0 || out.size() + bytes > Pasteboard::maxReadBytes;
    if (tooLarge) return std::nullopt;
    if (bytes > 0) out.insert(out.end(), taken->data.get(), taken->data.get() + bytes);
    if (taken->count == 0) return out;
  }
}

std::optional<X11Pasteboard::Server::TakenProperty> X11Pasteboard::Server::takeReadProperty() {
  TakenProperty taken;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, window, readProperty, 0, static_cast<long>(Pasteboard::maxReadBytes / 4), True,
                         AnyPropertyType, &taken.type, &taken.format, &taken.count, &taken.after, &data);
  taken.data.reset(data);
  if (status != Success) return std::nullopt;
  return taken;
}

std::optional<std::vector<std::uint8_t>> X11Pasteboard::Server::convert(Atom target) {
  // Asking ourselves would wait on an answer this thread has to give.
  if (owner || XGetSelectionOwner(display, clipboard) == None) return std::nullopt;
  XDeleteProperty(display, window, readProperty);
  XConvertSelection(display, clipboard, target, readProperty, window, CurrentTime);
  XFlush(display);
  XEvent event;
  const Window self = window;
  // An answer to an earlier request that gave up waiting is not this one's.
  const bool answered = waitForEvent(event, [self, target](Display* d, XEvent& e) {
    while (XCheckTypedWindowEvent(d, self, SelectionNotify, &e)) {
      if (e.xselection.target == target) return true;
    }
    return false;
  });
  if (!answered || event.xselection.property == None) return std::nullopt;

  auto taken = takeReadProperty();
  if (!taken) return std::nullopt;
  if (taken->type == incr) {
    // Taking the property asked the owner for the first piece.
    taken->data.reset();
    XFlush(display);
    return readIncrementally();
  }
  std::optional<std::vector<std::uint8_t>> out;
  if (taken->after == 0) {
    const std::size_t unit = taken->format == 32 ? sizeof(long) : static_cast<std::size_t>(taken->format / 8);
    out.emplace(taken->data.get(), taken->data.get() + taken->count * unit);
  }
  return out;
}

std::optional<std::string> X11Pasteboard::Server::readString() {
  if (owner) {
    const auto found = items.find(Pasteboard::textType);
    if (found == items.end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
  }
  for (Atom target : {utf8, textPlainUtf8}) {
    if (auto bytes = convert(target)) return std::string(bytes->begin(), bytes->end());
  }
  return std::nullopt;
}

std::vector<std::string> X11Pasteboard::Server::types() {
  std::vector<std::string> out;
  if (owner) {
    for (const auto& [type, bytes] : items) out.push_back(type);
    return out;
  }
  const auto list = convert(targets);
  if (!list) return out;
  const std::size_t n = list->size() / sizeof(long);
  for (std::size_t i = 0; i < n; ++i) {
    long atom = 0;
    std::memcpy(&atom, list->data() + i * sizeof(long), sizeof(long));
    if (char* name = XGetAtomName(display, static_cast<Atom>(atom))) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  return out;
}

Time X11Pasteboard::Server::serverTime() {
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  while (true) {
    XWindowEvent(display, window, PropertyChangeMask, &event);
    if (event.xproperty.atom == stamp) return event.xproperty.time;
  }
}

bool X11Pasteboard::Server::takeOwnership() {
  if (owner) return true;
  ownedSince = serverTime();
  XSetSelectionOwner(display, clipboard, window, ownedSince);
  owner = XGetSelectionOwner(display, clipboard) == window;
  return owner;
}

const std::vector<std::uint8_t>* X11Pasteboard::Server::itemFor(Atom target) const {
  auto find = [this](std::string_view type) -> const std::vector<std::uint8_t>* {
    auto it = items.find(type);
    return it == items.end() ? nullptr : &it->second;
  };
  if (target == utf8 || target == XA_STRING || target == text || target == textPlainUtf8 || target == textPlain) {
    return find(Pasteboard::textType);
  }
  if (target == png) return find(Pasteboard::pngType);
  return nullptr;
}

void X11Pasteboard::Server::answer(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  const Atom property = request.property == None ? request.target : request.property;

  if (request.selection == clipboard && owner) {
    if (request.target == targets) {
      std::vector<Atom> list{targets, timestamp};
      if (items.contains(Pasteboard::textType)) list.insert(list.end(), {utf8, XA_STRING, text, textPlainUtf8, textPlain});
      if (items.contains(Pasteboard::pngType)) list.push_back(png);
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (request.target == timestamp) {
      long time = static_cast<long>(ownedSince);
      XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      reply.property = property;
    } else if (const auto* data = itemFor(request.target)) {
      const Atom type = request.target == text ? utf8 : request.target;
      if (data->size() > chunkBytes) {
        long size = static_cast<long>(data->size());
        XSelectInput(display, request.requestor, PropertyChangeMask);
        XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A requestor that never reads leaves at most a few transfers behind.
        if (transfers.size() >= 8) transfers.pop_front();
        transfers.push_back(Transfer{request.requestor, property, type, *data, 0});
      } else {
        XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace, data->data(),
                        static_cast<int>(data->size()));
      }
      reply.property = property;
    }
  }
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

void X11Pasteboard::Server::continueTransfer(const XPropertyEvent& event) {
  if (event.state != PropertyDelete) return;
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    if (it->requestor != event.window || it->property != event.atom) continue;
    const std::size_t length = std::min(chunkBytes, it->data.size() - it->offset);
    XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data.data() + it->offset, static_cast<int>(length));
    it->offset += length;
    // The empty piece that ends a transfer has been written once nothing is left.
    if (length == 0) transfers.erase(it);
    XFlush(display);
    return;
  }
}

void X11Pasteboard::Server::dispatch(XEvent& event) {
  if (event.type == SelectionRequest) {
    answer(event.xselectionrequest);
  } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
    owner = false;
    items.clear();
    transfers.clear();
    // With owner notices the new owner's takeover is counted there.
    if (!hasFixes) ++changeCount;
  } else if (event.type == PropertyNotify) {
    continueTransfer(event.xproperty);
  } else if (hasFixes && event.type == fixesEventBase + XFixesSelectionNotify) {
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notice.selection == clipboard && notice.subtype == XFixesSetSelectionOwnerNotify && notice.owner != window) {
      ++changeCount;
    }
  }
}

void X11Pasteboard::Server::serve() {
  display = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) {
    ready.set_value(false);
    return;
  }
  window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  clipboard = XInternAtom(display, "CLIPBOARD", False);
  targets = XInternAtom(display, "TARGETS", False);
  timestamp = XInternAtom(display, "TIMESTAMP", False);
  utf8 = XInternAtom(display, "UTF8_STRING", False);
  text = XInternAtom(display, "TEXT", False);
  textPlainUtf8 = XInternAtom(display, "text/plain;charset=utf-8", False);
  textPlain = XInternAtom(display, "text/plain", False);
  png = XInternAtom(display, "image/png", False);
  incr = XInternAtom(display, "INCR", False);
  stamp = XInternAtom(display, "_TAVREL_PASTE_STAMP", False);
  uriList = XInternAtom(display, "text/uri-list", False);
  readProperty = XInternAtom(display, "_TAVREL_PASTE_READ", False);
  int fixesErrorBase = 0;
  hasFixes = XFixesQueryExtension(display, &fixesEventBase, &fixesErrorBase) != 0;
  if (hasFixes) XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XFlush(display);
  ready.set_value(true);

  while (!stopping.load()) {
    // A lost connection is left out of the wait (its socket stays readable); commands still
    // come, and fail at once.
    const bool lost = x11ConnectionLost(display);
    pollfd fds[2] = {{lost ? -1 : ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
    if (lost || XPending(display) == 0) poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = read(wake, &count, sizeof(count));
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      dispatch(event);
    }
    std::deque<Command> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(commands);
    }
    for (auto& command : pending) command.done.set_value(command.body(*this));
  }
  std::lock_guard lock(mutex);
  for (auto& command : commands) command.done.set_value(false);
  commands.clear();
  XDestroyWindow(display, window);
  closeX11Display(display);
}

X11Pasteboard::X11Pasteboard(std::string displayName) : server_(std::make_unique<Server>()) {
  server_->displayName = std::move(displayName);
  server_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto ready = server_->ready.get_future();
  thread_ = std::thread([server = server_.get()] { server->serve(); });
  ready.wait();
}

X11Pasteboard::~X11Pasteboard() {
  server_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(server_->wake, &one, sizeof(one));
  thread_.join();
  close(server_->wake);
}

bool X11Pasteboard::run(std::function<bool(Server&)> command) {
  std::future<bool> done;
  {
    std::lock_guard lock(server_->mutex);
    if (server_->stopping || !server_->display) return false;
    server_->commands.push_back(Server::Command{std::move(command), {}});
    done = server_->commands.back().done.get_future();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(server_->wake, &one, sizeof(one));
  return done.get();
}

std::optional<std::string> X11Pasteboard::readString() {
  std::optional<std::string> text;
  run([&text](Server& server) {
    text = server.readString();
    return true;
  });
  return text;
}

std::vector<std::string> X11Pasteboard::types() {
  std::vector<std::string> list;
  run([&list](Server& server) {
    list = server.types();
    return true;
  });
  return list;
}

std::vector<std::filesystem::path> X11Pasteboard::readFileURLs() {
  std::optional<std::vector<std::uint8_t>> list;
  run([&list](Server& server) {
    // This process never offers files.
    if (!server.owner) list = server.convert(server.uriList);
    return true;
  });
  if (!list) return {};
  return fileURLsFromURIList(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
}

bool X11Pasteboard::isConnected() {
  return run([](Server&) { return true; });
}

std::int64_t X11Pasteboard::changeCount() { return server_->changeCount.load(); }

void X11Pasteboard::clearContents() {
  run([](Server& server) {
    server.items.clear();
    server.transfers.clear();
    ++server.changeCount;
    return true;
  });
}

bool X11Pasteboard::setString(std::string_view text) {
  return setData(std::vector<std::uint8_t>(text.begin(), text.end()), textType);
}

bool X11Pasteboard::setData(std::vector<std::uint8_t> data, std::string_view type) {
  if (type != textType && type != pngType) return false;
  return run([data = std::move(data), type = std::string(type)](Server& server) mutable {
    server.items.insert_or_assign(type, std::move(data));
    return server.takeOwnership();
  });
}

}  // namespace tavrel
