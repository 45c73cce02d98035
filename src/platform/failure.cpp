/*
 * Raises service failures as exceptions and formats a caught one as text.
 */
#include "platform/failure.h"

#include <utility>

const char* FailureProgram = "virlop";

void FailService(std::string operation, std::string reason) {
    throw ServiceFailure{std::move(operation), std::move(reason)};
}

std::string FailureLine(const ServiceFailure& failure) {
    // Converted to std::string first, because two character pointers cannot be added.
    return std::string(FailureProgram) + ": " + failure.operation + ": " + failure.reason;
}
