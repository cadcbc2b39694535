#include "config/allergens.h"

namespace qv::config {

const std::array<Allergen, 14> ALLERGENS = {{
    {"gluten", {"Gluten", "Gluten", "Gluten", "Gluten", "Gluten", "Glutine", "Glúten"}},
    {"crustaceans",
     {"Crustáceos", "Crustaceans", "Crustacis", "Crustacés", "Krebstiere", "Crostacei",
      "Crustáceos"}},
    {"eggs", {"Huevos", "Eggs", "Ous", "Œufs", "Eier", "Uova", "Ovos"}},
    {"fish", {"Pescado", "Fish", "Peix", "Poisson", "Fisch", "Pesce", "Peixe"}},
    {"peanuts",
     {"Cacahuetes", "Peanuts", "Cacauets", "Arachides", "Erdnüsse", "Arachidi", "Amendoins"}},
    {"soy", {"Soja", "Soy", "Soja", "Soja", "Soja", "Soia", "Soja"}},
    {"milk", {"Leche", "Milk", "Llet", "Lait", "Milch", "Latte", "Leite"}},
    {"nuts",
     {"Frutos de cáscara", "Tree nuts", "Fruits de closca", "Fruits à coque", "Schalenfrüchte",
      "Frutta a guscio", "Frutos de casca rija"}},
    {"celery", {"Apio", "Celery", "Api", "Céleri", "Sellerie", "Sedano", "Aipo"}},
    {"mustard", {"Mostaza", "Mustard", "Mostassa", "Moutarde", "Senf", "Senape", "Mostarda"}},
    {"sesame", {"Sésamo", "Sesame", "Sèsam", "Sésame", "Sesam", "Sesamo", "Sésamo"}},
    {"sulphites",
     {"Sulfitos", "Sulphites", "Sulfits", "Sulfites", "Sulfite", "Solfiti", "Sulfitos"}},
    {"lupin", {"Altramuces", "Lupin", "Tramussos", "Lupin", "Lupinen", "Lupini", "Tremoço"}},
    {"molluscs",
     {"Moluscos", "Molluscs", "Mol·luscs", "Mollusques", "Weichtiere", "Molluschi", "Moluscos"}},
}};

}  // namespace qv::config
