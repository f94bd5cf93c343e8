// A later signer of the tests, over Debian's PDFBox 2.0 and BouncyCastle, used as PDFBox's users
// use it: PDDocument.addSignature, then saveIncremental (a signature whose CMS a SignatureInterface
// makes) or saveIncrementalForExternalSigning (a document timestamp whose token comes from an RFC
// 3161 server over HTTP).
//
//   java PdfboxTool sign IN OUT KEY.der CERT.der [CERT.der ...]   PKCS#8 key; the signer's
//                                                                  certificate first, then its chain
//   java PdfboxTool timestamp IN OUT TSA-URL
//
// Exit status 0 on success; on failure the exception goes to stderr and the status is 1.
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.math.BigInteger;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.file.Files;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.SecureRandom;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Calendar;
import java.util.List;

import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.ExternalSigningSupport;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.SignatureInterface;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.SignatureOptions;
import org.bouncycastle.asn1.ASN1EncodableVector;
import org.bouncycastle.asn1.DERSet;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.nist.NISTObjectIdentifiers;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.asn1.x509.GeneralNames;
import org.bouncycastle.asn1.x509.IssuerSerial;
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.DefaultSignedAttributeTableGenerator;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import org.bouncycastle.tsp.TimeStampRequest;
import org.bouncycastle.tsp.TimeStampRequestGenerator;
import org.bouncycastle.tsp.TimeStampResponse;

public final class PdfboxTool {
  public static void main(String[] args) {
    try {
      if (args.length >= 5 && args[0].equals("sign")) {
        sign(new File(args[1]), new File(args[2]), new File(args[3]), args, 4);
      } else if (args.length == 4 && args[0].equals("timestamp")) {
        timestamp(new File(args[1]), new File(args[2]), args[3]);
      } else {
        System.err.println("usage: PdfboxTool sign IN OUT KEY.der CERT.der [CERT.der ...] | timestamp IN OUT TSA-URL");
        System.exit(2);
      }
    } catch (Exception e) {
      e.printStackTrace();
      System.exit(1);
    }
  }

  static X509Certificate certificate(String path) throws Exception {
    try (InputStream in = Files.newInputStream(new File(path).toPath())) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  static PrivateKey privateKey(File der, String algorithm) throws Exception {
    return KeyFactory.getInstance(algorithm).generatePrivate(new PKCS8EncodedKeySpec(Files.readAllBytes(der.toPath())));
  }

  // An approval signature in a new invisible field, with a detached CAdES CMS (content type,
  // message digest, signing certificate v2, and BouncyCastle's own signing time and algorithm
  // protection), the signer's chain embedded.
  static void sign(File in, File out, File keyFile, String[] args, int firstCert) throws Exception {
    List<X509Certificate> chain = new ArrayList<>();
    for (int i = firstCert; i < args.length; ++i) chain.add(certificate(args[i]));
    X509Certificate cert = chain.get(0);
    String keyAlg = cert.getPublicKey().getAlgorithm();
    PrivateKey key = privateKey(keyFile, keyAlg.equals("RSA") ? "RSA" : "EC");
    String sigAlg = keyAlg.equals("RSA") ? "SHA256withRSA" : "SHA256withECDSA";

    SignatureInterface cms = content -> {
      try {
        byte[] data = content.readAllBytes();
        ContentSigner signer = new JcaContentSignerBuilder(sigAlg).build(key);
        byte[] certHash = MessageDigest.getInstance("SHA-256").digest(cert.getEncoded());
        ESSCertIDv2 id = new ESSCertIDv2(new AlgorithmIdentifier(NISTObjectIdentifiers.id_sha256), certHash,
            new IssuerSerial(new GeneralNames(new GeneralName(X500Name.getInstance(cert.getIssuerX500Principal().getEncoded()))),
                cert.getSerialNumber()));
        ASN1EncodableVector attrs = new ASN1EncodableVector();
        attrs.add(new Attribute(PKCSObjectIdentifiers.id_aa_signingCertificateV2,
            new DERSet(new SigningCertificateV2(new ESSCertIDv2[] {id}))));
        CMSSignedDataGenerator gen = new CMSSignedDataGenerator();
        gen.addSignerInfoGenerator(new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().build())
            .setSignedAttributeGenerator(new DefaultSignedAttributeTableGenerator(new AttributeTable(attrs)))
            .build(signer, cert));
        gen.addCertificates(new JcaCertStore(chain));
        CMSSignedData signed = gen.generate(new CMSProcessableByteArray(data), false);
        return signed.getEncoded();
      } catch (Exception e) {
        throw new IOException(e);
      }
    };

    try (PDDocument doc = PDDocument.load(in)) {
      PDSignature sig = new PDSignature();
      sig.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
      sig.setSubFilter(PDSignature.SUBFILTER_ETSI_CADES_DETACHED);
      sig.setName("PDFBox Signer");
      sig.setReason("Approved");
      sig.setLocation("Hanoi");
      sig.setSignDate(Calendar.getInstance());
      SignatureOptions options = new SignatureOptions();
      options.setPreferredSignatureSize(SignatureOptions.DEFAULT_SIGNATURE_SIZE * 2);
      doc.addSignature(sig, cms, options);
      try (OutputStream os = new FileOutputStream(out)) {
        doc.saveIncremental(os);
      }
      options.close();
    }
  }

  // A document timestamp in a new invisible field: the token of the server at tsaURL over the
  // SHA-256 of the signed bytes.
  static void timestamp(File in, File out, String tsaURL) throws Exception {
    try (PDDocument doc = PDDocument.load(in)) {
      PDSignature sig = new PDSignature();
      sig.setType(COSName.DOC_TIME_STAMP);
      sig.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
      sig.setSubFilter(COSName.getPDFName("ETSI.RFC3161"));
      SignatureOptions options = new SignatureOptions();
      options.setPreferredSignatureSize(SignatureOptions.DEFAULT_SIGNATURE_SIZE * 2);
      doc.addSignature(sig, options);
      try (OutputStream os = new FileOutputStream(out)) {
        ExternalSigningSupport external = doc.saveIncrementalForExternalSigning(os);
        byte[] digest = MessageDigest.getInstance("SHA-256").digest(external.getContent().readAllBytes());
        external.setSignature(token(tsaURL, digest));
      }
      options.close();
    }
  }

  static byte[] token(String tsaURL, byte[] digest) throws Exception {
    TimeStampRequestGenerator gen = new TimeStampRequestGenerator();
    gen.setCertReq(true);
    BigInteger nonce = BigInteger.valueOf(new SecureRandom().nextLong() & Long.MAX_VALUE);
    TimeStampRequest request = gen.generate(NISTObjectIdentifiers.id_sha256, digest, nonce);
    HttpURLConnection c = (HttpURLConnection) new URL(tsaURL).openConnection();
    c.setDoOutput(true);
    c.setRequestMethod("POST");
    c.setRequestProperty("Content-Type", "application/timestamp-query");
    c.setConnectTimeout(60000);
    c.setReadTimeout(60000);
    try (OutputStream os = c.getOutputStream()) {
      os.write(request.getEncoded());
    }
    if (c.getResponseCode() != 200) throw new IOException("timestamp server answered " + c.getResponseCode());
    byte[] body;
    try (InputStream is = c.getInputStream()) {
      body = is.readAllBytes();
    }
    TimeStampResponse response = new TimeStampResponse(body);
    response.validate(request);
    if (response.getTimeStampToken() == null) throw new IOException("no token: " + response.getStatusString());
    return response.getTimeStampToken().getEncoded();
  }
}
