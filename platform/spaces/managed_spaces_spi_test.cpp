#include "platform/spaces/managed_spaces_spi.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A stand-in image built by the test: connection `cid`, mode 1, Space 7 on display "D-1"
// of type 0; moves of Space 9 fail. It counts the calls that reach it.
std::optional<std::string> buildImage(const testing::TempDir& dir, const std::string& name, int cid) {
  const auto source = dir / (name + ".c");
  std::ofstream(source) << "#include <stdint.h>\n#include <stdlib.h>\n#include <string.h>\n"
                        << "int calls = 0;\n"
                        << "int32_t SLSMainConnectionID(void) { return " << cid << "; }\n"
                        << "int32_t SLSGetSpaceManagementMode(int32_t c) { ++calls; return 1; }\n"
                        << "void* SLSCopyManagedDisplaySpaces(int32_t c) { ++calls; return 0; }\n"
                        << "char* SLSCopyManagedDisplayForSpace(int32_t c, uint64_t s) { ++calls;"
                        << " return s == 7 ? strdup(\"D-1\") : 0; }\n"
                        << "uint64_t SLSManagedDisplayGetCurrentSpace(int32_t c, const char* u) { ++calls; return 7; }\n"
                        << "int32_t SLSSpaceGetType(int32_t c, uint64_t s) { ++calls; return 0; }\n"
                        << "int32_t SLSMoveManagedSpaceToDisplayIndex(int32_t c, uint64_t s, const char* u, uint32_t i)"
                        << " { ++calls; return s == 9 ? 1000 : 0; }\n";
  const auto library = dir / (name + ".so");
  const auto built = testing::runCommand({"cc", "-shared", "-fPIC", "-o", library.string(), source.string()}, {}, 60);
  if (built.exitCode != 0) return std::nullopt;
  return library.string();
}

TEST(HostManagedSpacesSPITest, MissingImageGivesEveryMissingAnswer) {
  HostManagedSpacesSPI spi("/nonexistent/SkyLight");
  EXPECT_FALSE(spi.canRead());
  EXPECT_FALSE(spi.canMove());
  EXPECT_EQ(spi.spaceManagementMode(), -1);
  EXPECT_EQ(spi.typeOfSpace(7), -1);
  EXPECT_EQ(spi.displayUUIDForSpace(7), std::nullopt);
  EXPECT_EQ(spi.currentSpaceOnDisplay("D-1"), 0u);
  EXPECT_FALSE(spi.moveSpace(7, "D-1", 0));
  EXPECT_FALSE(spi.imageLoaded());
  // Linux has no per-display Spaces: the default instance falls back the same way.
  EXPECT_EQ(HostManagedSpacesSPI::shared().spaceManagementMode(), -1);
}

TEST(HostManagedSpacesSPITest, LoadedImageAnswersAndAZeroConnectionFallsBack) {
  testing::TempDir dir;
  const auto live = buildImage(dir, "live", 42);
  const auto dead = buildImage(dir, "dead", 0);
  if (!live || !dead) TAVREL_MISSING_PART() << "no C compiler to build the stand-in image";

  HostManagedSpacesSPI spi(*live);
  EXPECT_TRUE(spi.canRead());
  EXPECT_TRUE(spi.canMove());
  EXPECT_EQ(spi.spaceManagementMode(), 1);
  EXPECT_EQ(spi.displayUUIDForSpace(7), "D-1");
  EXPECT_EQ(spi.displayUUIDForSpace(8), std::nullopt);
  EXPECT_EQ(spi.currentSpaceOnDisplay("D-1"), 7u);
  EXPECT_EQ(spi.typeOfSpace(7), 0);
  EXPECT_TRUE(spi.moveSpace(7, "D-1", 0));
  EXPECT_FALSE(spi.moveSpace(9, "D-1", 0));  // the call's failure

  HostManagedSpacesSPI noConnection(*dead);
  EXPECT_FALSE(noConnection.canRead());
  EXPECT_TRUE(noConnection.canMove());  // moving support does not look at the connection
  EXPECT_EQ(noConnection.spaceManagementMode(), -1);
  EXPECT_EQ(noConnection.displayUUIDForSpace(7), std::nullopt);
  EXPECT_EQ(noConnection.typeOfSpace(7), -1);
  EXPECT_FALSE(noConnection.moveSpace(7, "D-1", 0));
}

TEST(HostManagedSpacesSPITest, GuardedCallsNeverReachTheImage) {
  testing::TempDir dir;
  const auto live = buildImage(dir, "guard", 42);
  if (!live) TAVREL_MISSING_PART() << "no C compiler to build the stand-in image";
  HostManagedSpacesSPI spi(*live);
  EXPECT_EQ(spi.currentSpaceOnDisplay(""), 0u);
  EXPECT_FALSE(spi.moveSpace(0, "D-1", 0));
  EXPECT_FALSE(spi.moveSpace(7, "", 0));
  ASSERT_TRUE(spi.imageLoaded());
  void* handle = dlopen(live->c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*static_cast<int*>(dlsym(handle, "calls")), 0);
  dlclose(handle);
}

}  // namespace
}  // namespace tavrel
