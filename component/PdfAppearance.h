#pragma once
// The visible appearance of a signature field and the PDF string syntax the
// signer writes.
//
// Threads: stateless.
#include <string>
#include <vector>

// Content of a form XObject of `width` x `height` points: the picture /Im1
// (when `imageWidth` > 0) fitted into the left part, and the text lines in
// Helvetica (/F1, WinAnsi) sized to fit the rest.
std::string AppearanceContent(double width, double height, int imageWidth, int imageHeight,
                              const std::vector<std::string>& lines);

// A PDF text string for a UTF-8 text: a literal string when it is plain
// ASCII, else UTF-16BE with its byte-order mark in hexadecimal.
std::string PdfTextString(const std::string& utf8);
// A PDF string in hexadecimal of any bytes.
std::string PdfHexString(const std::string& bytes);
// A number the way PDF writes it: no exponent, at most 3 decimals.
std::string PdfNumber(double value);
