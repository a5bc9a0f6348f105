#pragma once
#include <stdexcept>
#include <string>

namespace tw {

// A failed API request: what() is the Portuguese text for the user; status is
// the HTTP status of the reply, 0 when none arrived (no connection, refused
// certificate, time-out).
class ApiError : public std::runtime_error {
public:
  ApiError(const std::string& message, int status) : std::runtime_error(message), m_status(status) {}
  int status() const { return m_status; }

private:
  int m_status;
};

} // namespace tw
