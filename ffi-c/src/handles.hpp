// The two handle records behind kv_server and kv_workspace. Each holds its
// own share of the connection's run time, so that any one of them can be
// released first and the others keep working.
#pragma once

#include <memory>

#include "client.hpp"
#include "workspace.hpp"
#include "ws_link.hpp"

// Members go in reverse order: the share of the run time first, then the
// client handle.
struct kv_server {
  kv::Korvane client;
  std::shared_ptr<kv::Runtime> runtime;
};

// The workspace goes first, then its share of the run time.
struct kv_workspace {
  std::shared_ptr<kv::Runtime> runtime;
  kv::Workspace workspace;
};
