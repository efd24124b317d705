// The outcome of one host operation, which every call of the platform layer returns.
#ifndef ORVANE_PLATFORM_SYS_RESULT_H_
#define ORVANE_PLATFORM_SYS_RESULT_H_

namespace orvane::platform {

// The outcome of one host operation: success, or the system's error number (errno).
class [[nodiscard]] SysResult {
 public:
  static SysResult Ok() { return SysResult(0); }
  static SysResult Failure(int error) { return SysResult(error == 0 ? kUnknownError : error); }

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  // A failure must never look like success, even if the host forgot to set errno.
  static constexpr int kUnknownError = 5;  // EIO on every host we build for.
  explicit SysResult(int error) : error_(error) {}
  int error_;
};

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_SYS_RESULT_H_
