#pragma once
// File-system helpers of the core: folders, sizes, names, whole-file reads and writes, MD5 of a
// file. They keep no state and may be called from any thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class HVByteBuffer;

// Called with (null, size) once to announce the size, (chunk, length) per chunk read, and
// (null, 0) at the end; returning false stops the reading.
using HVFileChunkCallback = std::function<bool(const unsigned char* data, uint64_t length)>;

class HVFile {
 public:
  // Creates the folder and any missing parents. Folders we create are private: the mode is
  // limited to 0700. False for a null or empty path, a path that exists, or a failed mkdir.
  static bool MakeDirs(const char* path, mode_t mode);
  // Makes the folder private to us, creating what is missing with mode 0700, and checks every
  // folder on the way: each must be ours and writable by no one else, or root's and writable
  // by others only when sticky; the folder itself must be ours. False, with why filled, when a
  // folder fails the check or cannot be made: nothing should then be read from it or put there.
  static bool MakePrivateDirs(const std::string& path, std::string* why = nullptr);
  // The home folder: $HOME when it is an absolute path, else the password database's entry of
  // the effective user; empty when neither gives one (never a shared temporary folder).
  static std::string HomeDir();
  // Whether stat succeeds.
  static bool Exists(const char* path);
  // Size from stat (fstat for a descriptor); 0 when it fails.
  static uint64_t FileSize(const char* path);
  static uint64_t FileSize(int fd);
  // The text after the last '/', else after the last backslash, else the whole path.
  static const char* BaseName(const char* path);
  // Removes the folder and everything below it; symbolic links are removed, never followed.
  static void RemoveTree(const char* path);
  // Opens a file of ours for writing: never through a symbolic link (O_NOFOLLOW), only a
  // regular file that the effective user owns, and an existing one loses any access of group
  // and others (0600). A missing file is created 0600 when flags hold O_CREAT. The descriptor
  // (close-on-exec, blocking), or -1 with errno set (EPERM for a file that is not ours).
  static int OpenPrivate(const char* path, int flags);
  // Appends the bytes to a file of ours (OpenPrivate; created 0600 when missing); false when it
  // cannot be opened.
  static bool AppendFile(const char* path, const void* data, size_t length);
  // Replaces the file with the bytes: written to a private temporary file beside it, synced
  // and renamed over it, so that readers see the old or the new contents, never a part.
  static bool WriteFile(const char* path, const void* data, size_t length);
  // Reads the file in chunks of 16384 bytes (see HVFileChunkCallback); returns the bytes read.
  static uint64_t ReadChunks(const char* path, const HVFileChunkCallback& callback);
  // The whole file into the buffer (its length is the size stat gave); true when at least one
  // byte was read.
  static bool Read(const char* path, HVByteBuffer& out);
  // 32 lower-case hex digits and a zero byte; a file that cannot be read gives the MD5 of no
  // data. out holds at least 33 bytes.
  static void MD5HashHex(const char* path, char* out);
};

// A file that replaces another whole or not at all: written under a fresh name beside the target
// (created O_EXCL, 0600, so nothing planted there is followed), then synced and renamed over
// the target by Commit(). Dropped, the temporary file goes and the target stays as it was.
class HVFileReplacement {
 public:
  explicit HVFileReplacement(const char* path);
  ~HVFileReplacement();
  HVFileReplacement(const HVFileReplacement&) = delete;
  HVFileReplacement& operator=(const HVFileReplacement&) = delete;

  // Whether the temporary file could be created.
  bool IsOpen() const { return fd_ >= 0; }
  // Appends bytes to the temporary file; false once any write failed.
  bool Write(const void* data, size_t length);
  // Syncs, closes and renames the temporary file over the target; true when all of it worked.
  bool Commit();

 private:
  void Drop();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool ok_ = true;
};
