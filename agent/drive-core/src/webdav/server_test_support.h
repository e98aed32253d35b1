#pragma once
// A WebDAV server on a free loopback port over a fake Drive kept in a
// temporary folder, which also receives the upload spools.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/drive-core/src/webdav/dav_test_support.h"
#include "agent/drive-core/src/webdav/server.h"

namespace drive_core::testing {

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() : drive(std::make_shared<FakeDrive>(folder.path() / "drive")) {
    drive->add_folder("Docs");
  }

  std::unique_ptr<WebdavServer> start(WebdavLimits limits = {}) {
    limits.upload_dir = folder.path();
    auto server = WebdavServer::start(std::string(kMountId), drive, 0, limits);
    EXPECT_TRUE(server) << (server ? "" : server.error().mensagem());
    return server ? std::move(*server) : nullptr;
  }
  std::string prefix() const { return webdav_root_prefix(kMountId); }

  TempFolder folder;
  std::shared_ptr<FakeDrive> drive;
};

}  // namespace drive_core::testing
