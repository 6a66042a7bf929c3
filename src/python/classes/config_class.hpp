// QueltConfig: a configuration fixed at construction plus the API client
// built from it on first use, shared by every copy of the object.
#pragma once

#include <memory>
#include <mutex>

#include "python/runtime/wrapper.hpp"
#include "remote/api_client.hpp"

namespace quelt::py {

struct ConfigState {
    explicit ConfigState(remote::QueltClientConfig c) : config(std::move(c)) {}
    remote::QueltClientConfig config;
    std::mutex client_lock;  // held only while the client is looked up or built
    std::shared_ptr<remote::QueltApiClient> client;
};

using QueltConfigClass = Wrapper<std::shared_ptr<ConfigState>>;

// The process-wide default configuration, loaded on first use; raises
// RuntimeError "Failed to load configuration: ..." (and tries again next time).
std::shared_ptr<ConfigState> default_config();
// The configuration's API client, built on first use; raises RuntimeError
// "Failed to create API client: ...".
std::shared_ptr<remote::QueltApiClient> client_for(ConfigState& state);

void add_quelt_config(PyObject* module);

}  // namespace quelt::py
