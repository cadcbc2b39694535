// The customer's credit: card money paid on a quote that none of its invoices takes, held on the
// quote (its payment rows of source type "budget") and booked on the customer's advances. Every
// road that shows what a customer owes reads it here, beside what the invoices owe.
#pragma once

#include <map>
#include <string>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::customer_credit {

// What quotes hold for each customer, by the quote's customer key (its tax ID or store key, ""
// for a quote without one), of one store (every store when empty): each quote's rows summed and
// rounded to cents, customers holding none left out. Database errors go to the caller.
std::map<std::string, double> held_by_customer(utils::sqlite::Connection& conn,
                                               const std::string& store_id = "");

// The sum of every customer's credit of held_by_customer, exact to the cent.
double total(const std::map<std::string, double>& held);

}  // namespace qv::services::customer_credit
