#include "tests/support/x11_clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::testing {

struct X11ClipboardOwner::State {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targetsAtom = 0;
  std::mutex mutex;  // guards the display between the thread and copy()
  Targets targets;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == targetsAtom) {
      std::vector<Atom> list{targetsAtom};
      for (const auto& [name, value] : targets) list.push_back(XInternAtom(display, name.c_str(), False));
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (char* name = XGetAtomName(display, request.target)) {
      const auto found = targets.find(name);
      XFree(name);
      if (found != targets.end()) {
        XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(found->second.data()),
                        static_cast<int>(found->second.size()));
        reply.property = property;
      }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  void serve() {
    while (!stopping.load()) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 50);
      std::lock_guard lock(mutex);
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
    }
  }
};

X11ClipboardOwner::X11ClipboardOwner(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<X11ClipboardOwner> X11ClipboardOwner::make(const std::string& displayName) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(displayName.c_str());
  if (!state->display) return nullptr;
  state->window = XCreateSimpleWindow(state->display, DefaultRootWindow(state->display), 0, 0, 1, 1, 0, 0, 0);
  state->clipboard = XInternAtom(state->display, "CLIPBOARD", False);
  state->targetsAtom = XInternAtom(state->display, "TARGETS", False);
  XFlush(state->display);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<X11ClipboardOwner>(new X11ClipboardOwner(std::move(state)));
}

X11ClipboardOwner::~X11ClipboardOwner() {
  state_->stopping = true;
  state_->thread.join();
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

bool X11ClipboardOwner::copy(Targets targets) {
  std::lock_guard lock(state_->mutex);
  state_->targets = std::move(targets);
  XSetSelectionOwner(state_->display, state_->clipboard, state_->window, CurrentTime);
  const bool owns = XGetSelectionOwner(state_->display, state_->clipboard) == state_->window;
  XFlush(state_->display);
  return owns;
}

}  // namespace tavrel::testing
