#include "platform/failure.h"

#include <utility>

void FailService(std::string operation, std::string reason) {
    throw ServiceFailure{std::move(operation), std::move(reason)};
}

std::string FailureLine(const ServiceFailure& failure) {
    return "virlop: " + failure.operation + ": " + failure.reason;
}
