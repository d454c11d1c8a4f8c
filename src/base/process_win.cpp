/*
 * Runs a program with its standard streams on pipes and gathers the combined output until the last
 * write end closes. The child is created suspended, put into a job object where possible and then
 * resumed, so that a kill can reach its children too. A separate thread feeds the input while the
 * calling thread reads, so neither pipe has to wait for the other. A callback on the context ends
 * the program and sets a flag, which makes the final step report the context's error instead of
 * the exit code.
 */
#include <windows.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/win.h"

namespace base {
namespace {

// Owns one handle and closes it once; copying is disabled because two owners would both close it.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged.
void appendArg(std::u16string& cmd, const std::u16string& arg) {
  if (!cmd.empty()) cmd += u' ';
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    cmd += arg;
    return;
  }
  cmd += u'"';
  std::size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') {
      cmd.append(slashes * 2 + 1, u'\\');
    } else {
      cmd.append(slashes, u'\\');
    }
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, u'\\');
  cmd += u'"';
}

Error lastError(const std::string& what) {
  return Error(what + ": Windows error " + std::to_string(GetLastError()));
}

}  // namespace

RunOutput runProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts) {
  RunOutput res;
  if (auto err = ctx.err()) {
    res.error = *err;
    return res;
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outR, outW, inR, inW;
  if (!CreatePipe(&outR.h, &outW.h, &sa, 0) || !CreatePipe(&inR.h, &inW.h, &sa, 0)) {
    res.error = lastError("create pipe");
    return res;
  }
  // The child must not inherit the parent's ends; with its own copy of inW it would never see the
  // end of its input.
  SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inW.h, HANDLE_FLAG_INHERIT, 0);

  std::u16string cmd;
  appendArg(cmd, utf16FromUTF8(program));
  for (const auto& a : args) appendArg(cmd, utf16FromUTF8(a));
  std::wstring cmdLine(cmd.begin(), cmd.end());
  std::wstring app = win::wide(program);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inR.h;
  si.hStdOutput = outW.h;
  si.hStdError = outW.h;
  PROCESS_INFORMATION pi{};
  const bool hasPath = program.find_first_of("\\/") != std::string::npos;
  // With a null application name Windows searches for the program named first in the command line.
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  if (!CreateProcessW(hasPath ? app.c_str() : nullptr, cmdLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    res.error = Error("exec: " + quoteProgram(program) + ": Windows error " + std::to_string(GetLastError()));
    return res;
  }
  Handle proc, thread, job;
  proc.h = pi.hProcess;
  thread.h = pi.hThread;
  // A job holds the program and everything it starts, so that ending it
  // also ends children that would otherwise keep the output pipe open.
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (job.h != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // Without a job the callback below falls back to ending only the program itself.
    if (!AssignProcessToJobObject(job.h, proc.h)) job.reset();
  }
  ResumeThread(thread.h);
  // The parent's copy of the write end has to go, or the read loop would never see the end of the
  // output.
  outW.reset();
  inR.reset();

  std::thread feeder;
  if (!opts.stdinData.empty()) {
    HANDLE in = inW.h;
    // The thread now owns the handle and closes it after writing, which signals end of input to
    // the program.
    inW.h = nullptr;
    feeder = std::thread([in, &opts] {
      DWORD n = 0;
      WriteFile(in, opts.stdinData.data(), static_cast<DWORD>(opts.stdinData.size()), &n, nullptr);
      CloseHandle(in);
    });
  } else {
    inW.reset();
  }

  HANDLE ph = proc.h;
  HANDLE jh = job.h;
  std::atomic<bool> killed{false};
  auto sub = ctx.onDone([ph, jh, &killed] {
    // Set before the kill, so the flag is already true when the kill makes the pipe close.
    killed = true;
    if (jh == nullptr || !TerminateJobObject(jh, 1)) TerminateProcess(ph, 1);
  });
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(outR.h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    res.output.append(buf, n);
  }
  WaitForSingleObject(proc.h, INFINITE);
  sub.reset();
  // The thread uses opts by reference, so it must finish before this function returns.
  if (feeder.joinable()) feeder.join();
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  // A program that finished with code 0 before being killed counts as a success even if the
  // context has ended since.
  if (killed || (ctx.done() && code != 0)) {
    res.error = ctx.err().value_or(ErrCanceled);
  } else if (code != 0) {
    res.error = Error::withDetail("exit status " + std::to_string(code), ExitStatus{static_cast<int>(code)});
  }
  return res;
}

}  // namespace base
