#pragma once

#include <memory>
#include <string>

#include "host/input/input_injection_service.h"
#include "host/ports/input_services.h"

namespace tavrel {

// Input injection in the shape the session service uses: pastes, the per-second figures and
// the drain at quit.
class InputInjectionNeighbour final : public InputInjectionServicePort,
                                      public std::enable_shared_from_this<InputInjectionNeighbour> {
 public:
  static std::shared_ptr<InputInjectionNeighbour> make(std::shared_ptr<tavrel::InputInjectionService> service);

  tavrel::InputInjectionService& service() { return *service_; }
  const std::shared_ptr<tavrel::InputInjectionService>& sharedService() const { return service_; }

  void pasteText(const std::string& text, HostClientID client) override { service_->pasteText(text, client); }
  void pasteImage(const Bytes& image, HostClientID client) override { service_->pasteImage(image, client); }
  InputSecondFigures takeSecondStats() override;
  void drainLanes(double timeout) override { service_->drainLanes(timeout); }
  void copySelection(HostClientID client, std::function<void(bool)> completion) override {
    service_->copySelection(client, std::move(completion));
  }

  explicit InputInjectionNeighbour(std::shared_ptr<tavrel::InputInjectionService> service)
      : service_(std::move(service)) {}

 private:
  std::shared_ptr<tavrel::InputInjectionService> service_;
};

}  // namespace tavrel
