#include "remote/config.hpp"

namespace quelt::remote {

std::string default_api_url() { return "http://localhost:3000"; }

}  // namespace quelt::remote
