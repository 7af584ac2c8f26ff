#include "host/app/issue_report_source.h"

#include "host/session/host_session_service.h"

namespace tavrel {

HostIssueReport::Source issueReportSource(const HostSessionService& service) {
  return {service.customHostDisplayName.get(), service.sessionLogs ? service.sessionLogs->recorder() : nullptr};
}

}  // namespace tavrel
