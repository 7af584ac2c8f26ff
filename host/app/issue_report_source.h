#pragma once

#include "host/services/host_issue_report.h"

namespace tavrel {

class HostSessionService;

// What an issue report reads of the session service: the user's name for this host and the
// session's log recorder. Main actor only.
HostIssueReport::Source issueReportSource(const HostSessionService& service);

}  // namespace tavrel
