#pragma once
// The traffic log's place between a connection's socket and the HTTP parser:
// a socket that reports every block received (masked) and sent to the log, and
// an HTTP connection that reports its start and end. On a TLS connection the
// blocks are the decrypted bytes.
//
// Threads: the connection runs on one connection thread; the log serialises
// the entries of all connections.
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

class THttpTrafficLog;

// An HTTP server connection on `socket` whose traffic goes to `log`; the log
// must outlive the connection.
Poco::Net::TCPServerConnection* CreateLoggedConnection(const Poco::Net::StreamSocket& socket,
                                                       Poco::Net::HTTPServerParams::Ptr params,
                                                       Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                                                       THttpTrafficLog& log);
