/*
 * Builds the base shared by every command: it registers the hidden common parameters and the
 * status field with the command's lists, and gives the status record of an action that is not
 * available.
 */
#include "peeradm/PeeradmCommandInstance.h"

PeeradmCommandInstance::PeeradmCommandInstance(const char* methodName)
    : auth(&params), requestID(&params, "requestID", "", false), output(&params, "output", "", false),
      status(&results, this, methodName)
{
    auth.hidden = 1;
    requestID.hidden = 1;
    output.hidden = 1;
    status.hidden = 1;
}

void PeeradmCommandInstance::reportNotImplemented(FileResult& status, const std::string& method)
{
    status = FileResult(FileStatus::Unimplemented, "", method);
}
