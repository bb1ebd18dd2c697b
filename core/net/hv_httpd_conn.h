#pragma once
// One client connection of the embedded HTTP server, on the "HTTPD" thread only: reads and
// checks one request at a time, hands it to the server, writes the reply, and keeps the
// connection's single timer (idle, request or write deadline). It reads and writes the socket
// itself, so that a request costs one read and one write and no change of the poll set.

#include <event2/event.h>

#include <cstdint>
#include <list>
#include <string>

#include "core/net/hv_httpd_wire.h"

class HVHttpServer;
class HVHttpdTask;
struct evbuffer;

struct HVHttpdConn {
  enum class State {
    kWaiting,  // no byte of the next request yet (idle time-out)
    kReading,  // the request is arriving (request time-out from its first byte)
    kBusy,     // a worker runs the handler
    kWriting,  // the reply is going out (request time-out)
  };

  // Takes the connected socket; false from Ok() when the events could not be made.
  HVHttpdConn(HVHttpServer* server, uint64_t id, evutil_socket_t fd, std::string peer,
              uint16_t port);
  ~HVHttpdConn();
  HVHttpdConn(const HVHttpdConn&) = delete;
  HVHttpdConn& operator=(const HVHttpdConn&) = delete;

  bool Ok() const { return in_ && out_ && read_ev_ && write_ev_ && timer_; }
  // Closing on the next turn of the loop: nothing more is written.
  bool Closing() const { return closing_; }
  // Waits for the next request (idle time-out); a request already there is read next.
  void StartWaiting();
  // Writes the reply of a task and then waits for the next request or closes.
  void Reply(const HVHttpdTask& task);

  HVHttpServer* const server;
  const uint64_t id;
  const std::string peer;
  const uint16_t port;
  int64_t peer_uid = -1;  // the owner of the client's socket, when the server looked it up
  State state = State::kWaiting;
  bool in_waiting = false;  // in the server's list of connections waiting for a request
  std::list<HVHttpdConn*>::iterator waiting_pos;

 private:
  static void OnReadable(evutil_socket_t fd, short what, void* arg);
  static void OnWritable(evutil_socket_t fd, short what, void* arg);
  static void OnTimer(evutil_socket_t fd, short what, void* arg);

  // Reads what the input holds: the request so far, or a refusal.
  void Process();
  // 0 when the head is complete, 1 when more bytes are needed, or a status to refuse.
  int ReadHead();
  // 0 when the body is complete, 1 when more bytes are needed, or a status to refuse.
  int ReadBody();
  void Complete();
  // Answers status with a short page and closes the connection once it is written.
  void Refuse(int status);
  void StartWriting(bool close_after);
  // Writes what it can; the rest when the socket can take it.
  void Flush();
  // Closes on the next turn of the loop, never under a caller that still uses the object.
  void CloseSoon();
  void LeaveWaiting();
  void ArmTimer(const timeval* after);
  void ResetRequest();

  const evutil_socket_t fd_;
  evbuffer* in_ = nullptr;
  evbuffer* out_ = nullptr;
  event* read_ev_ = nullptr;
  event* write_ev_ = nullptr;
  event* timer_ = nullptr;
  bool reading_ = false;     // read_ev_ is added
  bool write_wait_ = false;  // write_ev_ is added
  bool peer_done_ = false;   // the client sent its last byte (end of file)
  bool closing_ = false;

  HV_HTTPD_HEAD head_;
  bool line_seen_ = false;
  bool head_done_ = false;
  size_t head_bytes_ = 0;
  size_t scanned_ = 0;  // bytes of the input known to hold no line end
  std::string line_;
  HVHttpdChunked chunked_;
  std::string body_;
  bool continue_sent_ = false;
  bool close_after_ = false;
};
