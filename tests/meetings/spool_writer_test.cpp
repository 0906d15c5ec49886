#include "meetings/spool_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "wav_file.h"

namespace zorvi::meetings {
namespace {

using testing::expected_header;
using testing::file_bytes;
using testing::le16s;
using testing::le32;
using testing::read_wav;

class SpoolWriterTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path path = dir / "spool.wav";

  SpoolWriter create() {
    auto w = SpoolWriter::create(path);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return std::move(*w);
  }
  // `frames` frames whose left sample is the frame's number and right its negation.
  static void write_numbered(SpoolWriter& w, int from, int frames) {
    std::vector<float> left, right;
    for (int i = from; i < from + frames; ++i) {
      left.push_back(static_cast<float>(i % 30000) / 32767.0f);
      right.push_back(-static_cast<float>(i % 30000) / 32767.0f);
    }
    ASSERT_TRUE(w.write_stereo_frames(left, right).has_value());
  }
};

TEST_F(SpoolWriterTest, NothingReachesTheDiskUntilTheBufferFills) {
  auto w = create();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The header's 44 bytes and 2037 frames fill the 8192-byte buffer exactly.
  write_numbered(w, 0, 2037);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The next sample no longer fits: the full buffer goes out, sizes still 0.
  write_numbered(w, 2037, 1);
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), expected_header(0, 0));
  EXPECT_EQ(le16s(bytes, 44), 0);
  EXPECT_EQ(le16s(bytes, 44 + 4 * 2036), 2036);
  EXPECT_EQ(le16s(bytes, 44 + 4 * 2036 + 2), -2036);
  EXPECT_EQ(w.frames_written(), 2038u);
}

TEST_F(SpoolWriterTest, FlushMakesACompleteWavAndWritingGoesOnAtTheEnd) {
  auto w = create();
  write_numbered(w, 0, 1600);
  ASSERT_TRUE(w.flush().has_value());
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 6444u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), expected_header(6436, 6400));

  write_numbered(w, 1600, 3000);
  ASSERT_TRUE(w.flush().has_value());
  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->left.size(), 4600u);
  for (int i : {0, 1599, 1600, 4599}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wav->left[i], i);
    EXPECT_EQ(wav->right[i], -i);
  }
}

TEST_F(SpoolWriterTest, FinalizeWithNoFramesLeavesAnEmptyWav) {
  auto w = create();
  ASSERT_TRUE(w.finalize().has_value());
  EXPECT_EQ(file_bytes(path), expected_header(36, 0));
  EXPECT_FALSE(w.write_stereo_frames(std::vector<float>{0.5f}, {}).has_value());
}

TEST_F(SpoolWriterTest, FinalizeWritesTheBufferedTailAndTheFinalSizes) {
  {
    auto w = create();
    write_numbered(w, 0, 5000);
    ASSERT_TRUE(w.finalize().has_value());
    EXPECT_EQ(w.frames_written(), 5000u);
  }
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 20000u);
  EXPECT_EQ(le32(bytes, 4), 20036u);
  EXPECT_EQ(le32(bytes, 40), 20000u);
  ASSERT_TRUE(read_wav(path));
  EXPECT_EQ(read_wav(path)->left.back(), 4999);
}

TEST_F(SpoolWriterTest, ClosingWithoutFinalizeStillLeavesAValidFile) {
  {
    auto w = create();
    write_numbered(w, 0, 100);
  }
  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->left.size(), 100u);
}

// What a crash leaves: the header of the last flush, and whatever went out after it beyond the
// size it states. A player sees the recording up to that flush.
TEST_F(SpoolWriterTest, AFileCutOffAfterAFlushPlaysUpToThatFlush) {
  auto w = create();
  write_numbered(w, 0, 16000);
  ASSERT_TRUE(w.flush().has_value());
  write_numbered(w, 16000, 4000);  // two buffers' worth reach the disk, no header rewrite
  auto snapshot = dir / "after-crash.wav";
  std::filesystem::copy_file(path, snapshot);

  auto wav = read_wav(snapshot);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->left.size(), 16000u);
  EXPECT_EQ(wav->left[15999], 15999);
  auto size = std::filesystem::file_size(snapshot);
  EXPECT_GT(size, 44u + 64000u);                         // later samples are on disk...
  EXPECT_EQ((size - 44 - 64000) % 8192, 0u);              // ...in whole buffers
  EXPECT_EQ(le16s(file_bytes(snapshot), 44 + 64000), 16000);
}

TEST_F(SpoolWriterTest, ShorterSideIsPaddedWithSilence) {
  auto w = create();
  std::vector<float> left{0.25f, 0.5f, 0.75f}, right{-0.25f};
  ASSERT_TRUE(w.write_stereo_frames(left, right).has_value());
  ASSERT_TRUE(w.write_stereo_frames({}, {}).has_value());
  ASSERT_TRUE(w.finalize().has_value());
  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->left, (std::vector<std::int16_t>{8191, 16383, 24575}));
  EXPECT_EQ(wav->right, (std::vector<std::int16_t>{-8191, 0, 0}));
  EXPECT_EQ(w.frames_written(), 3u);
}

TEST(SpoolSampleTest, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {1.5f, 32767},     {-1.5f, -32767},
      {0.5f, 16383},   {-0.5f, -16383}, {-0.00001f, 0},    {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},        {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(spool_sample(c.in), c.out);
  }
}

TEST_F(SpoolWriterTest, TheSizesNeverWrapAndTheFileStaysValid) {
  auto w = create();
  // As if 0xFFFFFFD8 bytes (the largest frame-aligned size whose RIFF size fits) were written.
  w.pretend_data_bytes_for_test(0xFFFFFFD8u - 4);
  ASSERT_TRUE(w.write_stereo_frames(std::vector<float>{0.5f}, std::vector<float>{0.5f}).has_value());
  EXPECT_EQ(w.data_bytes_written(), 0xFFFFFFD8u);
  auto refused = w.write_stereo_frames(std::vector<float>{0.5f, 0.5f}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Couldn't write the recording to disk: WAV size limit reached");
  EXPECT_EQ(w.frames_written(), 1u);
  ASSERT_TRUE(w.flush().has_value());
  auto bytes = file_bytes(path);
  EXPECT_EQ(le32(bytes, 40), 0xFFFFFFD8u);
  EXPECT_EQ(le32(bytes, 4), 0xFFFFFFFCu);  // 36 + data, within 32 bits
}

// The closing rewrite cannot write the buffered tail past the file-size limit, so the header is
// rewritten in place to the frames on disk. A limit at or before the header's size fields makes
// even that fail (no write, or a short one); close says so and the data size keeps the last
// flush's length.
TEST_F(SpoolWriterTest, CloseReportsAHeaderTheDiskRefused) {
  struct Case {
    const char* name;
    rlim_t limit;
    std::string outcome;
    std::uint32_t riff, data;
  };
  const std::string too_large = "Couldn't write the recording to disk: File too large (os error 27)";
  const std::uint32_t flushed = 6400, on_disk = 6400 + 8192;
  const Case cases[] = {
      {"the RIFF size refused", 4, too_large, 36 + flushed, flushed},
      // Its two low bytes go out before the limit; the high ones are 0 before and after.
      {"the RIFF size cut short", 6, too_large, 36 + on_disk, flushed},
      {"the data size refused", 20, too_large, 36 + on_disk, flushed},
      {"both fields fit", 44, "ok", 36 + on_disk, on_disk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = create();
    write_numbered(w, 0, 1600);
    ASSERT_TRUE(w.flush().has_value());
    write_numbered(w, 1600, 2048);  // one buffer's worth, sent out by the next sample
    write_numbered(w, 3648, 100);   // and these wait in the buffer
    ASSERT_EQ(std::filesystem::file_size(path), 44u + on_disk);
    std::expected<void, std::string> closed;
    {
      testsupport::FileSizeLimit full(c.limit);
      closed = w.close();
    }
    EXPECT_EQ(closed ? "ok" : closed.error(), c.outcome);
    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 44u + on_disk);
    EXPECT_EQ(le32(bytes, 4), c.riff);
    EXPECT_EQ(le32(bytes, 40), c.data);
    EXPECT_FALSE(w.write_stereo_frames(std::vector<float>{0.5f}, {}).has_value());
  }
}

TEST(SpoolWriterErrorsTest, CreateAndWriteFailuresCarryTheSystemsText) {
  auto missing = SpoolWriter::create("/nonexistent-folder/spool.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto full = SpoolWriter::create("/dev/full");
  ASSERT_TRUE(full.has_value());
  std::vector<float> samples(2038, 0.1f);
  auto written = full->write_stereo_frames(samples, samples);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Couldn't write the recording to disk: No space left on device (os error 28)");
  EXPECT_EQ(full->frames_written(), 0u);
  EXPECT_FALSE(full->flush().has_value());
}

}  // namespace
}  // namespace zorvi::meetings
