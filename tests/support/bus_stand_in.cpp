#include "tests/support/bus_stand_in.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tavrel::testing {

struct BusStandIn::State {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  int wakeFd = -1;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::atomic<bool> stopping{false};
  std::thread thread;
  // The bus thread's.
  std::map<std::tuple<std::string, std::string, std::string>, Value> properties;
  std::map<std::tuple<std::string, std::string, std::string>, Method> methods;

  static int appendValue(sd_bus_message* message, const Value& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return sd_bus_message_append(message, "v", "b", *flag ? 1 : 0);
    if (const std::string* text = std::get_if<std::string>(&value)) {
      return sd_bus_message_append(message, "v", "s", text->c_str());
    }
    return sd_bus_message_append(message, "v", "u", std::get<std::uint32_t>(value));
  }

  int properties_(sd_bus_message* call, const char* path, const char* member) {
    const char* interface = nullptr;
    if (std::strcmp(member, "Get") == 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(call, "ss", &interface, &name) < 0) return -EINVAL;
      const auto found = properties.find({path, interface, name});
      if (found == properties.end()) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
      }
      sd_bus_message* reply = nullptr;
      sd_bus_message_new_method_return(call, &reply);
      appendValue(reply, found->second);
      const int sent = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return sent;
    }
    if (std::strcmp(member, "GetAll") == 0) {
      if (sd_bus_message_read(call, "s", &interface) < 0) return -EINVAL;
      sd_bus_message* reply = nullptr;
      sd_bus_message_new_method_return(call, &reply);
      sd_bus_message_open_container(reply, 'a', "{sv}");
      for (const auto& [key, value] : properties) {
        if (std::get<0>(key) != path || std::get<1>(key) != interface) continue;
        sd_bus_message_open_container(reply, 'e', "sv");
        sd_bus_message_append(reply, "s", std::get<2>(key).c_str());
        appendValue(reply, value);
        sd_bus_message_close_container(reply);
      }
      sd_bus_message_close_container(reply);
      const int sent = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return sent;
    }
    return 0;
  }

  static int dispatch(sd_bus_message* call, void* context, sd_bus_error*) {
    auto* state = static_cast<State*>(context);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const char* path = sd_bus_message_get_path(call);
    const char* interface = sd_bus_message_get_interface(call);
    const char* member = sd_bus_message_get_member(call);
    if (!path || !interface || !member) return 0;
    if (std::strcmp(interface, "org.freedesktop.DBus.Properties") == 0) return state->properties_(call, path, member);
    const auto found = state->methods.find({path, interface, member});
    if (found == state->methods.end()) return 0;
    const int result = found->second(call);
    return result < 0 ? result : 1;
  }

  void serve() {
    while (!stopping) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        now.swap(tasks);
      }
      for (auto& task : now) task();
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, 50) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFd, &count, sizeof count);
      }
    }
  }

  void onThread(std::function<void()> body) {
    std::promise<void> done;
    {
      std::lock_guard lock(mutex);
      tasks.push_back([&] {
        body();
        done.set_value();
      });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    done.get_future().wait();
  }
};

std::unique_ptr<BusStandIn> BusStandIn::connect(const std::string& address) {
  auto state = std::make_unique<State>();
  // The bus listens before its helper returns its address.
  if (sd_bus_new(&state->bus) < 0) return nullptr;
  if (sd_bus_set_address(state->bus, address.c_str()) < 0 || sd_bus_set_bus_client(state->bus, 1) < 0 ||
      sd_bus_start(state->bus) < 0) {
    state->bus = sd_bus_unref(state->bus);
    return nullptr;
  }
  sd_bus_add_fallback(state->bus, &state->slot, "/", &State::dispatch, state.get());
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->thread = std::thread([raw = state.get()] { raw->serve(); });
  return std::unique_ptr<BusStandIn>(new BusStandIn(std::move(state)));
}

BusStandIn::BusStandIn(std::unique_ptr<State> state) : state_(std::move(state)) {}

BusStandIn::~BusStandIn() {
  state_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->wakeFd, &one, sizeof one);
  state_->thread.join();
  sd_bus_slot_unref(state_->slot);
  sd_bus_flush_close_unref(state_->bus);
  ::close(state_->wakeFd);
}

bool BusStandIn::own(const std::string& name) {
  bool owned = false;
  state_->onThread([&] { owned = sd_bus_request_name(state_->bus, name.c_str(), 0) >= 0; });
  return owned;
}

void BusStandIn::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                             Value value, bool announce) {
  state_->onThread([&] {
    auto& slot = state_->properties[{path, interface, name}];
    const bool changed = slot != value;
    slot = value;
    if (!announce || !changed) return;
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(state_->bus, &signal, path.c_str(), "org.freedesktop.DBus.Properties",
                              "PropertiesChanged");
    sd_bus_message_append(signal, "s", interface.c_str());
    sd_bus_message_open_container(signal, 'a', "{sv}");
    sd_bus_message_open_container(signal, 'e', "sv");
    sd_bus_message_append(signal, "s", name.c_str());
    State::appendValue(signal, value);
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_message_append(signal, "as", 0);
    sd_bus_send(state_->bus, signal, nullptr);
    sd_bus_message_unref(signal);
    sd_bus_flush(state_->bus);
  });
}

void BusStandIn::addMethod(const std::string& path, const std::string& interface, const std::string& member,
                           Method method) {
  state_->onThread([&] { state_->methods[{path, interface, member}] = std::move(method); });
}

void BusStandIn::emitBool(const std::string& path, const std::string& interface, const std::string& member,
                          bool value) {
  state_->onThread([&] {
    sd_bus_emit_signal(state_->bus, path.c_str(), interface.c_str(), member.c_str(), "b", value ? 1 : 0);
    sd_bus_flush(state_->bus);
  });
}

void BusStandIn::run(const std::function<void(sd_bus*)>& body) {
  state_->onThread([&] { body(state_->bus); });
}

}  // namespace tavrel::testing
