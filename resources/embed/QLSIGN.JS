/* Quillora HTTP Local Server client script.
   Every call inserts a script element whose source is a command of the local
   server; the server answers with qlsigncallback({...}); which hands the reply
   to qlsign.callback. */

/* Longest request target (path and query) sent; the server refuses longer
   request lines, which the page would only see as "offline". */
var qlMaxRequestTarget = 16000;

function addScript(url) {
  var sep = "&";
  if (url.indexOf("?") < 0) {
    sep = "?";
  } else if (url.charAt(url.length - 1) == "?") {
    sep = "";
  }
  url = url + sep + "rnd=" + Math.random();
  var hostEnd = url.indexOf("/", url.indexOf("://") + 3);
  if (url.length - hostEnd > qlMaxRequestTarget) {
    qlsigncallback({ success: false, errorMessage: "arguments too long" });
    return;
  }
  var head = document.getElementsByTagName("head")[0] || document.documentElement;
  var script = document.createElement("script");
  script.async = true;
  script.type = "text/javascript";
  // The server serves only pages it knows; the origin is all it needs to see,
  // also from an https page calling the http port.
  script.referrerPolicy = "origin";
  script.src = url;
  var done = false;
  function remove() {
    if (done) return;
    done = true;
    script.onload = script.onreadystatechange = script.onerror = null;
    if (script.parentNode) script.parentNode.removeChild(script);
  }
  script.onload = remove;
  script.onreadystatechange = function () {
    if (script.readyState == "complete") remove();
  };
  script.onerror = function () {
    remove();
    if (qlHttpServerOfflineCallback) qlHttpServerOfflineCallback();
  };
  head.appendChild(script);
}

function is_int(value) {
  return typeof value === "number" && value == parseInt(value, 10);
}

function QlcertificateToken() {
}

QlcertificateToken.prototype = {
  certificateIndex: -1,
  certificateName: "",
  readerName: "",
  userName: "",
  password: "",
  otp: ""
};

function Qlsign() {
}

Qlsign.prototype = (function () {
  /* An omitted text is sent as empty, a flag as 1 or 0. */
  function text(value) {
    return (value === undefined || value === null) ? "" : value;
  }
  /* A value as the server decodes it back: escape leaves "+", which the
     server reads as a blank. */
  function enc(value) {
    return escape(String(text(value))).replace(/\+/g, "%2B");
  }
  function flag(value) {
    return value ? "1" : "0";
  }
  function fail(message) {
    qlsigncallback({ success: false, errorMessage: message });
  }
  function uploadQuery(uploadUrl, uploadFilename, uploadZipped) {
    return "?u=" + enc(uploadUrl) +
      "&uf=" + enc(uploadFilename) +
      "&usr=" + enc(qlsign.uploadSoapRequest) +
      "&usa=" + enc(qlsign.uploadSoapAction) +
      "&usc=" + enc(qlsign.uploadSoapContentType) +
      "&upfn=" + enc(qlsign.uploadPostFieldName) +
      "&um=" + enc(qlsign.uploadMethod) +
      "&uz=" + flag(uploadZipped);
  }

  return {
    templateUrl: "",
    uploadSoapRequest: "",
    uploadSoapAction: "",
    uploadSoapContentType: "",
    uploadPostFieldName: "",
    uploadMethod: "",
    documentSchema: "",
    extraParams: "",
    // The managed certificate's key password for sign; sent only when set.
    certificatePassword: "",
    callback: null,

    version: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/version");
    },

    sign: function (downloadUrl, downloadFilename, uploadUrl, uploadFilename, signAction) {
      if (!downloadUrl) {
        fail("pdf required");
        return;
      }
      if (!is_int(signAction)) signAction = -1;
      addScript("<%PROTOCOL%>://<%HOST%>/sign?f=" + enc(downloadUrl) +
        "&a=" + signAction +
        "&df=" + enc(downloadFilename) +
        "&t=" + enc(qlsign.templateUrl) +
        "&s=" + enc(qlsign.documentSchema) +
        "&u=" + enc(uploadUrl) +
        "&usr=" + enc(qlsign.uploadSoapRequest) +
        "&usa=" + enc(qlsign.uploadSoapAction) +
        "&usc=" + enc(qlsign.uploadSoapContentType) +
        "&uf=" + enc(uploadFilename) +
        "&upfn=" + enc(qlsign.uploadPostFieldName) +
        "&um=" + enc(qlsign.uploadMethod) +
        "&e=" + enc(qlsign.extraParams) +
        (qlsign.certificatePassword ? "&p=" + enc(qlsign.certificatePassword) : ""));
    },

    readers: function (onlyLocal, localStorage) {
      addScript("<%PROTOCOL%>://<%HOST%>/readers?l=" + flag(onlyLocal) +
        "&s=" + flag(localStorage));
    },

    installManagedCertificate: function (certFile, password) {
      addScript("<%PROTOCOL%>://<%HOST%>/installmanagedcertificate?c=" + enc(certFile) +
        "&p=" + enc(password));
    },

    uninstallManagedCertificate: function (name) {
      if (!name) {
        fail("certificate name required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/uninstallmanagedcertificate?n=" + enc(name));
    },

    tabletStatusById: function (vendorId, productId) {
      if (!is_int(vendorId)) vendorId = 0;
      if (!is_int(productId)) productId = 0;
      addScript("<%PROTOCOL%>://<%HOST%>/tabletstatusbyid?v=" + vendorId + "&p=" + productId);
    },

    clearMemory: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/clearmemory");
    },

    loadDocumentInMemory: function (filename) {
      if (!filename) {
        fail("file required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/loaddocumentinmemory?f=" + enc(filename));
    },

    isDocumentInMemory: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/isdocumentinmemory");
    },

    uploadSignedDocumentFromMemory: function (uploadUrl, uploadFilename, uploadZipped) {
      if (!uploadUrl) {
        fail("upload url required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/uploadsigneddocumentfrommemory" +
        uploadQuery(uploadUrl, uploadFilename, uploadZipped));
    },

    readSignedDocumentArray: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/readsigneddocumentarray");
    },

    readDocumentArray: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/readdocumentarray");
    },

    uploadSignedDocumentFlatFromMemory: function (uploadUrl, uploadFilename, uploadZipped) {
      if (!uploadUrl) {
        fail("upload url required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/uploadsigneddocumentflatfrommemory" +
        uploadQuery(uploadUrl, uploadFilename, uploadZipped));
    },

    readSignedDocumentFlatArray: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/readsigneddocumentflatarray");
    },

    uploadSpecimensFromMemory: function (uploadUrl, uploadFilename) {
      if (!uploadUrl) {
        fail("upload url required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/uploadspecimensfrommemory?u=" + enc(uploadUrl) +
        "&uf=" + enc(uploadFilename) +
        "&usr=" + enc(qlsign.uploadSoapRequest) +
        "&usa=" + enc(qlsign.uploadSoapAction) +
        "&usc=" + enc(qlsign.uploadSoapContentType) +
        "&upfn=" + enc(qlsign.uploadPostFieldName) +
        "&um=" + enc(qlsign.uploadMethod));
    },

    /* The token's password and otp stay in the page. */
    getCertificates: function (token) {
      if (!token) token = new QlcertificateToken();
      addScript("<%PROTOCOL%>://<%HOST%>/getcertificates?ci=" + enc(token.certificateIndex) +
        "&cn=" + enc(token.certificateName) +
        "&rn=" + enc(token.readerName) +
        "&un=" + enc(token.userName));
    },

    displayManager: function (action, imageUrl, autoDetect) {
      addScript("<%PROTOCOL%>://<%HOST%>/displaymanager?a=" + enc(action) +
        "&i=" + enc(imageUrl) +
        "&ad=" + flag(autoDetect));
    },

    getSupportedTablets: function (connected) {
      addScript("<%PROTOCOL%>://<%HOST%>/getsupportedtablets?c=" + flag(connected));
    },

    showDocumentToTheSigner: function (pdfFile, pdfPassword, forceOnPrimaryMonitor,
                                       buttonOkCaption, buttonCancelCaption) {
      if (!pdfFile) {
        fail("pdf required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/showdocumenttothesigner?f=" + enc(pdfFile) +
        "&p=" + enc(pdfPassword) +
        "&bo=" + enc(buttonOkCaption) +
        "&bc=" + enc(buttonCancelCaption) +
        "&pm=" + flag(forceOnPrimaryMonitor));
    },

    selectSignaturePosition: function (pdfFile, pdfPassword) {
      if (!pdfFile) {
        fail("pdf required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/selectsignatureposition?f=" + enc(pdfFile) +
        "&p=" + enc(pdfPassword));
    },

    verifyDevice: function (readerName, pin) {
      addScript("<%PROTOCOL%>://<%HOST%>/verifydevice?r=" + enc(readerName) + "&p=" + enc(pin));
    },

    turnOffAllSecondaryMonitors: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/turnoffallsecondarymonitors");
    },

    turnOnAllSecondaryMonitors: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/turnonallsecondarymonitors");
    },

    settingShowUI: function () {
      addScript("<%PROTOCOL%>://<%HOST%>/settingshowui");
    }
  };
})();

var qlsign = new Qlsign();

var qlsigncallback = function (reply) {
  if (qlsign.callback) qlsign.callback(reply);
};

var qlHttpServerOfflineCallback = null;

var loadqlsign = null;
