#include "platform/authorization/authorization_probes.h"

#include "platform/authorization/linux/linux_authorization_probes.h"
#include "platform/authorization/sim/sim_authorization_probes.h"

namespace tavrel {

std::string_view describe(CameraAuthorization authorization) {
  switch (authorization) {
    case CameraAuthorization::notDetermined:
      return "not determined";
    case CameraAuthorization::denied:
      return "denied";
    case CameraAuthorization::authorized:
      return "authorized";
  }
  return "unknown";
}

std::shared_ptr<AuthorizationProbes> makeAuthorizationProbes(AuthorizationProbesKind kind,
                                                             const std::string& displayName) {
  if (kind == AuthorizationProbesKind::real) {
    return std::make_shared<LinuxAuthorizationProbes>(LinuxAuthorizationProbes::Options{.displayName = displayName});
  }
  return std::make_shared<SimAuthorizationProbes>();
}

}  // namespace tavrel
