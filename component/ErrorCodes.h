#pragma once
// The built-in component's LastErrorCode values; 0 is success. A refusal sets
// one of these with a message; none of the messages ever holds a password or
// a PIN.
enum TBuiltinError : int {
  qeNone = 0,
  qeFileNotReadable = 2,        // a document or certificate file cannot be read
  qeNoDocument = 3,             // nothing to sign
  qeNoSignatureDevice = 101,    // signing needs a tablet (no simulated signer)
  qeNoCamera = 102,             // a photo needs a camera
  qeNoBiometricDevice = 103,    // biometric capture needs a tablet
  qeNoSmartCard = 104,          // a PIN check needs a smart card
  qeNoSignerDisplay = 105,      // previews, position choice, slide shows and monitors need a display
  qeSignerCancelled = 106,      // the signer cancelled the signature pad
  qeWrongPassword = 201,        // the password does not open the PKCS#12 file
  qeNotACertificateFile = 202,  // not PKCS#12, or without certificate or key
  qeCertificateNotFound = 203,  // no managed certificate of that name
  qeStoreNotWritable = 204,     // the certificate store cannot be written
  qeNoMatchingCertificate = 205,
  qeUploadFailed = 301,         // the simulated signer's upload was refused
  // Smart cards and tokens.
  qeTokenNotFound = 501,          // no such token, reader or token certificate; no card in the reader
  qeTokenRemoved = 502,           // the token went away while it was used
  qePinWrong = 503,               // the token refused the PIN
  qePinLocked = 504,              // the token's PIN is locked
  qeUserCancelled = 505,          // the user cancelled the confirmation or the PIN entry on the reader
  qeMechanismNotSupported = 506,  // the token offers no signature that fits the certificate's key
  qePinNotTried = 507,            // a page's PIN is not tried while the token's last tries are at stake
  qeTokenFailed = 508,            // the token failed otherwise (its PKCS#11 code in the message)
};
