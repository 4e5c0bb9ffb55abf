// One SOAP 1.1 request over HTTP for the service's namespace, as the benchmarks send it.
#pragma once

#include <string>

inline std::string soap_request(const std::string &operation)
{
    std::string body =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:qx=\"urn:qxd\">"
        "<SOAP-ENV:Body>" + operation + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
