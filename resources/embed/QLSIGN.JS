/* Quillora HTTP Local Server client script.
   Every call inserts a script element whose source is a command of the local
   server; the server answers with qlsigncallback({...}); which hands the reply
   to qlsign.callback. */

function addScript(url) {
  var sep = "&";
  if (url.indexOf("?") < 0) {
    sep = "?";
  } else if (url.charAt(url.length - 1) == "?") {
    sep = "";
  }
  url = url + sep + "rnd=" + Math.random();
  var head = document.getElementsByTagName("head")[0] || document.documentElement;
  var script = document.createElement("script");
  script.async = true;
  script.type = "text/javascript";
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
  function flag(value) {
    return value ? "1" : "0";
  }
  function fail(message) {
    qlsigncallback({ success: false, errorMessage: message });
  }
  function uploadQuery(uploadUrl, uploadFilename, uploadZipped) {
    return "?u=" + escape(uploadUrl) +
      "&uf=" + text(uploadFilename) +
      "&usr=" + escape(qlsign.uploadSoapRequest) +
      "&usa=" + escape(qlsign.uploadSoapAction) +
      "&usc=" + escape(qlsign.uploadSoapContentType) +
      "&upfn=" + qlsign.uploadPostFieldName +
      "&um=" + qlsign.uploadMethod +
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
      addScript("<%PROTOCOL%>://<%HOST%>/sign?f=" + escape(downloadUrl) +
        "&a=" + signAction +
        "&df=" + text(downloadFilename) +
        "&t=" + escape(qlsign.templateUrl) +
        "&s=" + qlsign.documentSchema +
        "&u=" + escape(text(uploadUrl)) +
        "&usr=" + escape(qlsign.uploadSoapRequest) +
        "&usa=" + escape(qlsign.uploadSoapAction) +
        "&usc=" + escape(qlsign.uploadSoapContentType) +
        "&uf=" + text(uploadFilename) +
        "&upfn=" + qlsign.uploadPostFieldName +
        "&um=" + qlsign.uploadMethod +
        "&e=" + qlsign.extraParams);
    },

    readers: function (onlyLocal, localStorage) {
      addScript("<%PROTOCOL%>://<%HOST%>/readers?l=" + flag(onlyLocal) +
        "&s=" + flag(localStorage));
    },

    installManagedCertificate: function (certFile, password) {
      addScript("<%PROTOCOL%>://<%HOST%>/installmanagedcertificate?c=" + text(certFile) +
        "&p=" + text(password));
    },

    uninstallManagedCertificate: function (name) {
      if (!name) {
        fail("certificate name required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/uninstallmanagedcertificate?n=" + name);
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
      addScript("<%PROTOCOL%>://<%HOST%>/loaddocumentinmemory?f=" + escape(filename));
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
      addScript("<%PROTOCOL%>://<%HOST%>/uploadspecimensfrommemory?u=" + escape(uploadUrl) +
        "&uf=" + text(uploadFilename) +
        "&usr=" + escape(qlsign.uploadSoapRequest) +
        "&usa=" + escape(qlsign.uploadSoapAction) +
        "&usc=" + escape(qlsign.uploadSoapContentType) +
        "&upfn=" + qlsign.uploadPostFieldName +
        "&um=" + qlsign.uploadMethod);
    },

    /* The token's password and otp stay in the page. */
    getCertificates: function (token) {
      if (!token) token = new QlcertificateToken();
      addScript("<%PROTOCOL%>://<%HOST%>/getcertificates?ci=" + text(token.certificateIndex) +
        "&cn=" + escape(text(token.certificateName)) +
        "&rn=" + text(token.readerName) +
        "&un=" + text(token.userName));
    },

    displayManager: function (action, imageUrl, autoDetect) {
      addScript("<%PROTOCOL%>://<%HOST%>/displaymanager?a=" + text(action) +
        "&i=" + escape(text(imageUrl)) +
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
      addScript("<%PROTOCOL%>://<%HOST%>/showdocumenttothesigner?f=" + escape(pdfFile) +
        "&p=" + text(pdfPassword) +
        "&bo=" + text(buttonOkCaption) +
        "&bc=" + text(buttonCancelCaption) +
        "&pm=" + flag(forceOnPrimaryMonitor));
    },

    selectSignaturePosition: function (pdfFile, pdfPassword) {
      if (!pdfFile) {
        fail("pdf required");
        return;
      }
      addScript("<%PROTOCOL%>://<%HOST%>/selectsignatureposition?f=" + escape(pdfFile) +
        "&p=" + text(pdfPassword));
    },

    verifyDevice: function (readerName, pin) {
      addScript("<%PROTOCOL%>://<%HOST%>/verifydevice?r=" + text(readerName) + "&p=" + text(pin));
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
