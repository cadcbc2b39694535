// The invoicing side's core classes under one header, for code outside this program that wants
// them without naming each module. Nothing in the program includes it: every caller includes
// the module itself. A class whose family is not part of the program yet joins when it lands.
#pragma once

#include "services/aeat/xml_service_aeat_client.h"  // AEATService
#include "services/documents/document_service.h"    // DocumentService
#include "services/issuing/invoice_service.h"       // InvoiceService
#include "services/mail/email_service.h"            // EmailService, SMTPConfig
#include "services/sheets/csv_service.h"            // CSVService
#include "services/signing/certificate_service.h"   // CertificateService, CertificateInfo
#include "services/signing/signature_service.h"     // SignatureService
#include "services/store/storage_service.h"         // StorageService
#include "services/verifactu/hash_service.h"        // HashService
#include "services/verifactu/qr_service.h"          // QRService
#include "services/verifactu/xml_service.h"         // XMLService
