#pragma once
// A loopback HTTP listener that lets a person move files through the newest
// agent link, the way the hosted service's file page would:
//
//   curl -T report.pdf http://127.0.0.1:PORT/files/report.pdf   upload ("put")
//   curl -O http://127.0.0.1:PORT/files/report.pdf              download ("get")
//   curl http://127.0.0.1:PORT/files/                           listing
//
// An upload needs a Content-Length (curl -T sends one); its answer is the
// agent's "file_done" as JSON (201 when stored). A download streams the
// agent's pieces as a chunked body; a refusal is 404 (not found), 403
// (disabled), 413 (too large), 400 (bad name) or 502 (anything else), with
// the agent's code and message. Each HTTP connection runs on a thread of its own.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "service/service.hpp"

namespace service {

class FileListener {
 public:
  // `server` must outlive the listener.
  static base::Result<std::unique_ptr<FileListener>> start(Server& server, const std::string& listen);
  ~FileListener();
  FileListener(const FileListener&) = delete;
  FileListener& operator=(const FileListener&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"

  struct Impl;

 private:
  explicit FileListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service
