#pragma once
#include <stdexcept>
#include <string>

namespace mail {

// An error that the program reports to the user: what() is the message text,
// UTF-8, exactly as it is to be shown.
class EMailError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace mail
