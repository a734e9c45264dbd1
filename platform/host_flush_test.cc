// The hosts' writes of several files at once: a flush that fails while the files are still being
// written fails its file, though the host may not report it again at the end.
#include "platform/host_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mem_platform.h"

namespace vandrel {
namespace {

// A host's stream as far as WriteSideBySide goes: its bytes kept, its early flushes counted, and
// those of a file named "bad" failing once, as a failed write-back is reported once.
class CountingStream : public Stream {
 public:
  explicit CountingStream(std::string path) : path_(std::move(path)) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    bytes_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  int64_t Seek(int64_t, int) override { return static_cast<int64_t>(bytes_.size()); }
  IoStatus Flush() override { return {}; }
  std::string FilePath() const override { return path_; }

  IoStatus FlushSoFar() {
    const int n = ++early_flushes_;
    if (path_ == "bad" && n == 1) return IoStatus::Failure(EIO);
    return {};
  }
  int early_flushes() const { return early_flushes_; }

 private:
  std::string path_;
  std::string bytes_;
  std::atomic<int> early_flushes_ = 0;
};

class CountingPlatform : public PlatformWrapper {
 public:
  explicit CountingPlatform(Platform& target) : PlatformWrapper(target) {}
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode) override {
    return std::make_unique<CountingStream>(path);
  }
};

TEST(WriteSideBySideTest, AFlushThatFailsWhileTheFileIsWrittenFailsThatFileAlone) {
  MemPlatform mem;
  CountingPlatform platform(mem);
  std::vector<FileWrite> files;
  for (const char* name : {"a", "bad", "c"}) {
    files.push_back({name, [](Stream& stream) {
                       auto& file = dynamic_cast<CountingStream&>(stream);
                       stream.WriteBuffer("xyz", 3);
                       // Written until the flushing thread has been at it twice.
                       const auto until =
                           std::chrono::steady_clock::now() + std::chrono::seconds(20);
                       while (file.early_flushes() < 2 && std::chrono::steady_clock::now() < until)
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       ASSERT_GE(file.early_flushes(), 2);
                     }});
  }
  const std::vector<FileWritten> written = WriteSideBySide<CountingStream>(
      platform, files, [](CountingStream&) {},
      [](CountingStream& file) { return file.FlushSoFar(); });
  ASSERT_EQ(written.size(), 3u);
  for (const FileWritten& file : written) EXPECT_TRUE(file.created);
  EXPECT_FALSE(written[0].error);
  EXPECT_FALSE(written[2].error);
  ASSERT_TRUE(written[1].error);
  try {
    std::rethrow_exception(written[1].error);
  } catch (const FileError& error) {
    EXPECT_EQ(error.path(), "bad");
    EXPECT_EQ(error.err(), EIO);
  }
}

}  // namespace
}  // namespace vandrel
